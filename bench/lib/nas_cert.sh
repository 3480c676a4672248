# Sourced by the bench scripts: nas_cert DIR makes a test CA (DIR/ca.pem) and
# the NAS's certificate for nas1.localhost (DIR/nas.pem, DIR/nas.key, and the
# chain DIR/chain.pem).
nas_cert() {
  local dir=$1
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/ca.key" -out "$dir/ca.pem" \
    -days 2 -subj "/CN=Bench CA" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/nas.key" -out "$dir/nas.csr" \
    -subj "/CN=nas1.localhost" 2>/dev/null
  printf 'subjectAltName=DNS:nas1.localhost\n' > "$dir/ext"
  openssl x509 -req -in "$dir/nas.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 2 \
    -extfile "$dir/ext" -out "$dir/nas.pem" 2>/dev/null
  cat "$dir/nas.pem" "$dir/ca.pem" > "$dir/chain.pem"
}
