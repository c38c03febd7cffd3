#!/bin/bash
# Makes the certificates of the TLS tests in the directory given, with the openssl command:
#   ca.pem                the test CA; ca-crl.pem the same CA followed by its CRL
#   server.pem            server certificate (signed by the CA, for 127.0.0.1) and its key
#   server-encrypted.pem  the same with the key encrypted under a passphrase
#   client.pem            valid client certificate and key, signed by the CA
#   expired.pem           client certificate signed by the CA, valid only in 2020
#   revoked.pem           client certificate signed by the CA and revoked in ca-crl.pem
#   selfsigned.pem        self-signed client certificate and key, not in ca.pem
#   ca-selfsigned.pem     ca.pem followed by the self-signed client certificate
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

mkdir -p ca/new
: > ca/index.txt
echo 1000 > ca/serial
echo 1000 > ca/crlnumber
cat > ca/ca.cnf <<'EOF'
[ca]
default_ca = test_ca
[test_ca]
dir = ./ca
database = $dir/index.txt
new_certs_dir = $dir/new
serial = $dir/serial
crlnumber = $dir/crlnumber
certificate = ./ca.pem
private_key = ./ca.key
default_md = sha256
default_days = 30
default_crl_days = 30
policy = any
unique_subject = no
copy_extensions = copy
[any]
commonName = supplied
[server_ext]
subjectAltName = IP:127.0.0.1
extendedKeyUsage = serverAuth
[client_ext]
extendedKeyUsage = clientAuth
EOF

key ca.key
openssl req -x509 -new -key ca.key -sha256 -days 30 -subj "/CN=twusbd test CA" -out ca.pem 2>/dev/null

# sign NAME EXTENSION [ca options...]: NAME.key and NAME.csr to NAME.crt
sign() {
    local name=$1 ext=$2
    shift 2
    key "$name.key"
    openssl req -new -key "$name.key" -subj "/CN=twusbd test $name" -out "$name.csr" 2>/dev/null
    openssl ca -batch -config ca/ca.cnf -extensions "$ext" -in "$name.csr" -out "$name.crt" -notext "$@" \
        2>/dev/null
}

sign server server_ext
cat server.crt server.key > server.pem
openssl pkey -in server.key -aes256 -passout pass:secret -out server-encrypted.key
cat server.crt server-encrypted.key > server-encrypted.pem

sign client client_ext
cat client.crt client.key > client.pem
sign expired client_ext -startdate 20200101000000Z -enddate 20201231000000Z
cat expired.crt expired.key > expired.pem
sign revoked client_ext
cat revoked.crt revoked.key > revoked.pem
openssl ca -batch -config ca/ca.cnf -revoke revoked.crt 2>/dev/null
openssl ca -batch -config ca/ca.cnf -gencrl -out ca.crl 2>/dev/null
cat ca.pem ca.crl > ca-crl.pem

key selfsigned.key
openssl req -x509 -new -key selfsigned.key -sha256 -days 30 -subj "/CN=twusbd test self-signed" \
    -addext "extendedKeyUsage=clientAuth" -out selfsigned.crt 2>/dev/null
cat selfsigned.crt selfsigned.key > selfsigned.pem
cat ca.pem selfsigned.crt > ca-selfsigned.pem
