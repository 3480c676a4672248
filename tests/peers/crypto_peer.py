#!/usr/bin/python3
"""Independent crypto peer for the SDK's crypto routines (python3-cryptography).

Usage: crypto_peer.py REQUEST.json REPLY.json. Every byte string travels as
lowercase hex. The request may hold any of these members; the reply answers
each one it finds:

  gcm_open    [{key, sealed}]      -> [plain | null]   nonce(12)|ct|tag(16)
  gcm_seal    [{key, plain}]       -> [sealed]         fresh random nonce
  ecb_open    [{key, sealed}]      -> [plain | null]   AES-128-ECB, PKCS#7
  ecb_seal    [{key, plain}]       -> [sealed]
  rsa_keys    [{pem, passphrase}]  -> [{numbers, plains}] loads a private key
              PEM (passphrase "" = none); "numbers" is n:e in hex, "plains"
              the PKCS#1 v1.5 decryptions of rsa_keys_ciphers
  rsa_public  [pem]                -> [numbers]        PUBLIC KEY or RSA PUBLIC KEY
  rsa_new     {plains}             -> {private_pem, spki_pem, pkcs1_pem, ciphers}
              a fresh 2048-bit key and PKCS#1 v1.5 encryptions of plains
  rsa_open    {private_pem, ciphers} -> [plain | null]
"""
import binascii
import json
import os
import sys

try:
    from cryptography.exceptions import InvalidTag
    from cryptography.hazmat.primitives import padding, serialization
    from cryptography.hazmat.primitives.asymmetric import padding as apadding
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError:
    sys.stderr.write("crypto_peer: install python3-cryptography\n")
    sys.exit(3)

h = binascii.unhexlify


def x(data):
    return binascii.hexlify(data).decode()


def gcm_open(key, sealed):
    try:
        return x(AESGCM(key).decrypt(sealed[:12], sealed[12:], None))
    except (InvalidTag, ValueError):
        return None


def gcm_seal(key, plain):
    nonce = os.urandom(12)
    return x(nonce + AESGCM(key).encrypt(nonce, plain, None))


def ecb_open(key, sealed):
    try:
        d = Cipher(algorithms.AES(key[:16]), modes.ECB()).decryptor()
        padded = d.update(sealed) + d.finalize()
        u = padding.PKCS7(128).unpadder()
        return x(u.update(padded) + u.finalize())
    except ValueError:
        return None


def ecb_seal(key, plain):
    p = padding.PKCS7(128).padder()
    e = Cipher(algorithms.AES(key[:16]), modes.ECB()).encryptor()
    return x(e.update(p.update(plain) + p.finalize()) + e.finalize())


def numbers(public_key):
    n = public_key.public_numbers()
    return "%x:%x" % (n.n, n.e)


def rsa_open(key, cipher):
    try:
        return x(key.decrypt(cipher, apadding.PKCS1v15()))
    except ValueError:
        return None


def main():
    with open(sys.argv[1]) as f:
        req = json.load(f)
    rep = {}
    if "gcm_open" in req:
        rep["gcm_open"] = [gcm_open(h(c["key"]), h(c["sealed"])) for c in req["gcm_open"]]
    if "gcm_seal" in req:
        rep["gcm_seal"] = [gcm_seal(h(c["key"]), h(c["plain"])) for c in req["gcm_seal"]]
    if "ecb_open" in req:
        rep["ecb_open"] = [ecb_open(h(c["key"]), h(c["sealed"])) for c in req["ecb_open"]]
    if "ecb_seal" in req:
        rep["ecb_seal"] = [ecb_seal(h(c["key"]), h(c["plain"])) for c in req["ecb_seal"]]
    if "rsa_keys" in req:
        out = []
        for k in req["rsa_keys"]:
            password = k["passphrase"].encode() or None
            key = serialization.load_pem_private_key(k["pem"].encode(), password=password)
            out.append({"numbers": numbers(key.public_key()),
                        "plains": [rsa_open(key, h(c)) for c in req.get("rsa_keys_ciphers", [])]})
        rep["rsa_keys"] = out
    if "rsa_public" in req:
        rep["rsa_public"] = [numbers(serialization.load_pem_public_key(p.encode())) for p in req["rsa_public"]]
    if "rsa_new" in req:
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        pub = key.public_key()
        rep["rsa_new"] = {
            "private_pem": key.private_bytes(serialization.Encoding.PEM,
                                             serialization.PrivateFormat.TraditionalOpenSSL,
                                             serialization.NoEncryption()).decode(),
            "spki_pem": pub.public_bytes(serialization.Encoding.PEM,
                                         serialization.PublicFormat.SubjectPublicKeyInfo).decode(),
            "pkcs1_pem": pub.public_bytes(serialization.Encoding.PEM,
                                          serialization.PublicFormat.PKCS1).decode(),
            "ciphers": [x(pub.encrypt(h(p), apadding.PKCS1v15())) for p in req["rsa_new"]["plains"]],
        }
    if "rsa_open" in req:
        key = serialization.load_pem_private_key(req["rsa_open"]["private_pem"].encode(), password=None)
        rep["rsa_open"] = [rsa_open(key, h(c)) for c in req["rsa_open"]["ciphers"]]
    with open(sys.argv[2], "w") as f:
        json.dump(rep, f)


if __name__ == "__main__":
    main()
