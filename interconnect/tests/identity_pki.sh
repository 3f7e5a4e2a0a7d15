#!/bin/sh
# identity_pki.sh DIR: test certificates for the certificate checks, all made with the openssl
# command (P-256 keys, ecdsa-with-SHA256):
#   ca.pem/ca.key          the account's CA (the second-class certificate)
#   dev.pem/dev.key        CN=rux.12345.ab12.14 under ca, valid now; dev_pub.der its public key
#   expired.pem            the same request under ca, valid 2020-01-01 to 2021-01-01
#   future.pem             the same request under ca, valid 2040-01-01 to 2041-01-01
#   other_ca.pem           a second CA; rsa_ca.pem a CA with an RSA key
#   p384_pub.der           a public key on P-384
set -eu
cd "$1"
ossl() { openssl "$@" 2>/dev/null; }
ossl ecparam -name prime256v1 -genkey -noout -out ca.key
ossl req -new -x509 -key ca.key -subj /CN=rux-test-ca -days 30 -sha256 -out ca.pem
ossl ecparam -name prime256v1 -genkey -noout -out other.key
ossl req -new -x509 -key other.key -subj /CN=rux-test-ca -days 30 -sha256 -out other_ca.pem
ossl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -subj /CN=rux-rsa-ca -days 30 -out rsa_ca.pem
ossl ecparam -name prime256v1 -genkey -noout -out dev.key
ossl ec -in dev.key -pubout -outform DER -out dev_pub.der
ossl req -new -key dev.key -subj /CN=rux.12345.ab12.14 -sha256 -out dev.csr
ossl x509 -req -in dev.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 30 -sha256 -out dev.pem
cat > ca.cnf <<CNF
[ ca ]
default_ca = test
[ test ]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
unique_subject = no
[ any ]
commonName = supplied
CNF
: > index.txt
echo 10 > serial
ossl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in dev.csr -out expired.pem \
  -startdate 20200101000000Z -enddate 20210101000000Z
ossl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in dev.csr -out future.pem \
  -startdate 20400101000000Z -enddate 20410101000000Z
ossl ecparam -name secp384r1 -genkey -noout -out p384.key
ossl ec -in p384.key -pubout -outform DER -out p384_pub.der
