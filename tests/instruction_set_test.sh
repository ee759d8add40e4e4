#!/usr/bin/env bash
# instruction_set_test.sh BINARY: the static x86-64 tool runs on every
# x86-64 processor. Outside the copies picked at run time by the processor's
# features (the scan loops' AVX2 copies, the C library's and the C++
# library's own), no instruction goes beyond baseline x86-64 (SSE2), and the
# program's property note says x86-64-baseline.
set -euo pipefail
export LC_ALL=C
binary=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

note=$(readelf -n "$binary" | grep 'x86 ISA needed' || true)
[[ $note == *'x86 ISA needed: x86-64-baseline' ]] || fail "property note: '$note'"

# Each function holding an instruction beyond baseline, with one such.
# tzcnt is how objdump shows rep bsf, which older processors run as bsf, as
# the compiler means it.
beyond=$(objdump -d --no-show-raw-insn "$binary" | awk '
BEGIN {
    n = split("addsubpd addsubps haddpd haddps hsubpd hsubps lddqu movddup movshdup movsldup " \
        "fisttp monitor mwait pabsb pabsw pabsd palignr phaddw phaddd phaddsw phsubw phsubd " \
        "phsubsw pmaddubsw pmulhrsw pshufb psignb psignw psignd blendpd blendps blendvpd " \
        "blendvps dppd dpps extractps insertps movntdqa mpsadbw packusdw pblendvb pblendw " \
        "pcmpeqq pextrb pextrd pextrq phminposuw pinsrb pinsrd pinsrq pmaxsb pmaxsd pmaxud " \
        "pmaxuw pminsb pminsd pminud pminuw pmovsxbw pmovsxbd pmovsxbq pmovsxwd pmovsxwq " \
        "pmovsxdq pmovzxbw pmovzxbd pmovzxbq pmovzxwd pmovzxwq pmovzxdq pmuldq pmulld ptest " \
        "roundpd roundps roundsd roundss crc32b crc32w crc32l crc32q pcmpestri pcmpestrm " \
        "pcmpistri pcmpistrm pcmpgtq popcnt lzcnt andn bextr blsi blsmsk blsr bzhi mulx pdep " \
        "pext rorx sarx shlx shrx movbe adcx adox rdrand rdseed aesenc aesenclast aesdec " \
        "aesdeclast aesimc aeskeygenassist pclmulqdq sha1rnds4 sha1nexte sha1msg1 sha1msg2 " \
        "sha256rnds2 sha256msg1 sha256msg2 xgetbv xsave xsavec xsaveopt xsaves xrstor xrstors " \
        "xsave64 xsavec64 xrstor64 xbegin xend xabort xtest cmpxchg16b lahf sahf prefetchw", m, " ")
    for (i = 1; i <= n; i++) beyond[m[i]] = 1
}
/^[0-9a-f]+ <.*>:$/ { name = substr($2, 2, length($2) - 3); next }
/^ *[0-9a-f]+:\t/ {
    split($0, field, "\t"); split(field[2], word, " "); op = word[1]
    if (op ~ /^(rep|repz|repnz|lock|bnd|notrack|data16|addr32|cs|ds)$/) op = word[2]
    if ((op in beyond || (op ~ /^v/ && op !~ /^ver[rw]$/) || field[2] ~ /%[yz]mm|%k[0-7]/) &&
        !(name in seen)) { seen[name] = 1; print name "\t" op }
}')

# The copies picked at run time: each clone's .avx2, the C library's
# variants of its string functions, its loader and lock code for processors
# that have the feature, its feature probe (xgetbv once the processor says
# it may), and std::random_device's hardware sources.
dispatched='\.avx2$|^__[a-z0-9_]+_(ssse3|sse4_1|sse4_2|sse42|avx|avx2|avx512|evex)(_|$)|^_dl_runtime_(resolve|profile)_(xsave|xsavec|avx|avx512)$|^__lll_(un)?lock_elision$|^(get_available_features|update_active)(\.|$)|^_ZNSt12_GLOBAL__N_1[0-9]+__x86_rd(rand|seed|seed_rdrand)EPv$'
outside=$(printf '%s\n' "$beyond" | awk -F'\t' -v d="$dispatched" '$1 !~ d')
[[ -z $outside ]] || fail "beyond baseline outside the dispatched copies:"$'\n'"$outside"

# The check sees what it looks for: each scan loop's AVX2 copy is caught,
# its default copy is not.
symbols=$(nm "$binary")
for loop in first_tag_piece first_step_piece mark_with_lookahead; do
    grep -q "${loop}E[^.]*\.avx2"$'\t' <<<"$beyond" || fail "no AVX2 seen in $loop's .avx2 copy"
    grep -q "${loop}E[^.]*\.default$" <<<"$symbols" || fail "no default copy of $loop"
done
