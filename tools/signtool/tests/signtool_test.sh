#!/usr/bin/env bash
# Makes a key pair, signs a file twice and checks the results with the tool.
set -euo pipefail
tool=$1
test_key=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A world-readable temporary file left behind must not receive the private key.
printf 'stale' > "$work/k.key.tmp"
chmod 644 "$work/k.key.tmp"
"$tool" genkey "signtool check key 00001" "$work/k"
[[ $(stat -c %a "$work/k.key") == 600 ]]
[[ ! -e "$work/k.key.tmp" ]]
[[ $(stat -c %s "$work/k.rec") == 228 ]]
grep -q '^0001' "$work/k.txt"
! "$tool" genkey "short id" "$work/bad" 2>/dev/null
! "$tool" genkey "has <angle> brackets 00000" "$work/bad" 2>/dev/null

printf 'some data file\n' > "$work/data"
! "$tool" signature "$work/data" 2>/dev/null
! "$tool" verify -k "$test_key.rec" "$work/data" >/dev/null
"$tool" sign "$test_key.key" "$work/data"
"$tool" verify -k "$test_key.rec" "$work/data" >/dev/null
! "$tool" verify -k "$work/k.rec" "$work/data" >/dev/null
# The tool has no built-in key: verify names its keys.
! "$tool" verify "$work/data" 2>/dev/null
"$tool" sign "$work/k.key" "$work/data"
"$tool" verify -k "$work/k.rec" "$work/data" >/dev/null
"$tool" verify -k "$work/k.txt" "$work/data" >/dev/null
"$tool" verify -k "$test_key.rec" "$work/data" >/dev/null
[[ $(stat -c %s "$work/data") == $((15 + 128)) ]]
text=$("$tool" signature "$work/data")
[[ ${#text} == 58 ]]
[[ $text == "signtool check key 000"* ]]
[[ $text != *[\<\>\&\"\']* ]]
echo "x" >> "$work/data"
! "$tool" verify -k "$test_key.rec" -k "$work/k.rec" "$work/data" >/dev/null
echo ok
