#!/usr/bin/env bash
# MB/s of one large HTTP download from nginx on 127.0.0.1: the updater's
# network module against curl on the same file. Builds the bench program in
# build/bench when missing. Usage: bench/transfer_download.sh [size-MB] [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
size_mb=${1:-512}
runs=${2:-3}
bin="$here/build/bench/bench/transfer_download"
if [[ ! -x "$bin" ]]; then
  cmake -S "$here" -B "$here/build/bench" -G Ninja -DVESTRA_BENCH=ON \
    "-DVESTRA_FOLDERS=updater/model;updater/transfer" >/dev/null
  cmake --build "$here/build/bench" --target transfer_download >/dev/null
fi

work=$(mktemp -d)
nginx_pid=
cleanup() {
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www" "$work/out" "$work/tmp"
head -c $((size_mb * 1024 * 1024)) /dev/urandom >"$work/www/big.bin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 16; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done

best() { sort -n | tail -1; }
module=$(for _ in $(seq "$runs"); do
  rm -f "$work/out/big.bin"
  "$bin" "http://127.0.0.1:$port" big.bin "$work/out"
done | best)
curl_rate=$(for _ in $(seq "$runs"); do
  rm -f "$work/out/curl.bin"
  curl -s -o "$work/out/curl.bin" -w '%{speed_download}\n' "http://127.0.0.1:$port/big.bin" |
    awk '{ printf "%.1f\n", $1 / 1e6 }'
done | best)
echo "file: ${size_mb} MiB, best of $runs runs"
echo "network module: $module MB/s"
echo "curl:           $curl_rate MB/s"
awk -v m="$module" -v c="$curl_rate" 'BEGIN { printf "ratio module/curl: %.2f\n", m / c }'
