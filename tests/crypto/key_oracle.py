#!/usr/bin/env python3
"""Independent check of an RSA private key written by kestakey.

usage: key_oracle.py NUMBERS_FILE CIPHERTEXT_OUT

NUMBERS_FILE holds lines name=HEX for bits, n, e, d, p, q, dp, dq, qinv
(big-endian hex). The key is checked with plain integer arithmetic and
loaded through the `cryptography` package (which runs OpenSSL's own key
check). A PKCS #1 v1.5 encryption of MESSAGE under the public key is
written as hex to CIPHERTEXT_OUT, for the caller to decrypt with its own
code. Exit 0: valid; 1: invalid; 77: the module is missing.
"""
import math
import sys

MESSAGE = b"kestakey oracle check"


def main():
    try:
        from cryptography.hazmat.primitives.asymmetric import padding, rsa
    except ImportError:
        print("python3 module 'cryptography' is not installed", file=sys.stderr)
        return 77
    nums = {}
    with open(sys.argv[1]) as f:
        for line in f:
            name, _, value = line.strip().partition("=")
            nums[name] = int(value, 16) if name != "bits" else int(value)
    n, e, d, p, q = nums["n"], nums["e"], nums["d"], nums["p"], nums["q"]
    dp, dq, qinv = nums["dp"], nums["dq"], nums["qinv"]
    problems = []
    if n.bit_length() != nums["bits"]:
        problems.append("modulus has %d bits, header says %d" % (n.bit_length(), nums["bits"]))
    if p * q != n:
        problems.append("n != p*q")
    lam = (p - 1) * (q - 1) // math.gcd(p - 1, q - 1)
    if (d * e) % lam != 1:
        problems.append("d*e != 1 mod lcm(p-1, q-1)")
    if dp != d % (p - 1):
        problems.append("dp != d mod (p-1)")
    if dq != d % (q - 1):
        problems.append("dq != d mod (q-1)")
    if (qinv * q) % p != 1:
        problems.append("qinv*q != 1 mod p")
    if problems:
        print("; ".join(problems), file=sys.stderr)
        return 1
    try:
        key = rsa.RSAPrivateNumbers(p, q, d, dp, dq, qinv, rsa.RSAPublicNumbers(e, n)).private_key()
    except ValueError as err:
        print("cryptography refuses the key: %s" % err, file=sys.stderr)
        return 1
    ct = key.public_key().encrypt(MESSAGE, padding.PKCS1v15())
    if key.decrypt(ct, padding.PKCS1v15()) != MESSAGE:
        print("round trip through cryptography failed", file=sys.stderr)
        return 1
    with open(sys.argv[2], "w") as f:
        f.write(ct.hex().upper())
    return 0


if __name__ == "__main__":
    sys.exit(main())
