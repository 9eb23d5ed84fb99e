#!/bin/sh
# Makes operational certificates of Matter's profile with OpenSSL for the
# certificate tests: rcac, icac, noc (a chain), other-rcac (an unrelated
# root) and off-profile (key usage not critical), each as .der.
# Usage: make_op_certs.sh OUT_DIR
set -eu
out=$1
mkdir -p "$out"
cd "$out"
cat >op.cnf <<CNF
oid_section = matter_oids
[matter_oids]
matterNodeId = 1.3.6.1.4.1.37244.1.1
matterICACId = 1.3.6.1.4.1.37244.1.3
matterRCACId = 1.3.6.1.4.1.37244.1.4
matterFabricId = 1.3.6.1.4.1.37244.1.5
[req]
distinguished_name = dn
string_mask = utf8only
[dn]
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[noc]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, clientAuth, serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[loose]
basicConstraints = critical, CA:FALSE
keyUsage = digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
CNF
key() { openssl ecparam -name prime256v1 -genkey -noout -out "$1.key" 2>/dev/null; }
root() {
  key "$1"
  openssl req -new -x509 -config op.cnf -extensions ca -key "$1.key" -sha256 -days 3650 -set_serial "$2" \
    -subj "/matterRCACId=$3/matterFabricId=FAB000000000001D" -outform DER -out "$1.der"
  openssl x509 -inform DER -in "$1.der" -out "$1.pem"
}
issue() { # name issuer extensions serial subject
  key "$1"
  openssl req -new -config op.cnf -key "$1.key" -subj "$5" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -set_serial "$4" -days 3650 -sha256 \
    -extfile op.cnf -extensions "$3" -out "$1.pem" 2>/dev/null
  openssl x509 -in "$1.pem" -outform DER -out "$1.der"
}
root rcac 1 CACACACA00000001
issue icac rcac ca 2 "/matterICACId=CACACACA00000002/matterFabricId=FAB000000000001D"
issue noc icac noc 3 "/CN=Wren node/matterNodeId=DEDEDEDE00010001/matterFabricId=FAB000000000001D"
root other-rcac 4 CACACACA00000009
issue off-profile icac loose 5 "/matterNodeId=DEDEDEDE00010002/matterFabricId=FAB000000000001D"
