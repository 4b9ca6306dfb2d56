# shellcheck shell=bash
# Sourced by scripts/demo, bench/run and scripts/check-service: throwaway parts on loopback, a
# redis-server on a free port (never 6379) and the API stand-in with a
# generated secret. Everything started here is stopped, and its folder
# removed, when the script ends or is interrupted.
#
#   start_redis [tls|clients] [ARGS...]
#                          sets redis_port; rcli ARGS... runs redis-cli on
#                          database 6; with tls also a TLS port,
#                          redis_tls_port, whose throwaway CA is $work/ca.pem;
#                          with clients the TLS port also demands a client
#                          certificate, $work/client.pem with $work/client.key;
#                          further ARGS go to redis-server
#   start_stub BIN ARGS... sets secret, endpoint and stub_port; the log is $work/stub.log
# shellcheck disable=SC2034  # the variables it sets are for the scripts that source it

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A free loopback port well away from a real Redis on 6379.
free_port() {
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 30000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
  echo "${0##*/}: no free port found" >&2
  exit 1
}

rcli() { redis-cli -h 127.0.0.1 -p "$redis_port" -n 6 "$@"; }

start_redis() {
  redis_port=$(free_port)
  local tls=() mode=${1:-tcp}
  [ $# -gt 0 ] && shift
  if [ "$mode" = tls ] || [ "$mode" = clients ]; then
    redis_tls_port=$(free_port)
    local ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
    openssl req -x509 "${ec[@]}" -days 1 -subj /CN=throwaway-ca -keyout "$work/ca.key" \
      -out "$work/ca.pem" 2>/dev/null
    openssl req "${ec[@]}" -subj /CN=127.0.0.1 -keyout "$work/redis.key" -out "$work/redis.csr" \
      2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\n' >"$work/redis.ext"
    openssl x509 -req -in "$work/redis.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
      -CAcreateserial -days 1 -extfile "$work/redis.ext" -out "$work/redis.pem" 2>/dev/null
    openssl req "${ec[@]}" -subj /CN=client -keyout "$work/client.key" -out "$work/client.csr" \
      2>/dev/null
    openssl x509 -req -in "$work/client.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
      -CAcreateserial -days 1 -out "$work/client.pem" 2>/dev/null
    tls=(--tls-port "$redis_tls_port" --tls-cert-file "$work/redis.pem"
         --tls-key-file "$work/redis.key" --tls-ca-cert-file "$work/ca.pem"
         --tls-auth-clients "$([ "$mode" = clients ] && echo yes || echo no)")
  fi
  redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no \
    --dir "$work" "${tls[@]}" "$@" >"$work/redis.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do rcli PING >/dev/null 2>&1 && return; sleep 0.05; done
  echo "${0##*/}: redis-server did not start" >&2
  exit 1
}

start_stub() {
  local bin=$1
  shift
  secret=$(openssl rand -base64 30 | tr -d '/+=\n' | head -c 30)
  DCDN_STUB_SECRET="$secret" "$bin" "$@" >"$work/stub.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q '^listening' "$work/stub.log" && break; sleep 0.05; done
  endpoint=$(sed -n 's/^listening //p' "$work/stub.log")
  [ -n "$endpoint" ] || { echo "${0##*/}: the API stand-in did not start" >&2; exit 1; }
  stub_port=${endpoint##*:}
}
