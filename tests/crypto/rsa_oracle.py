#!/usr/bin/env python3
"""Independent RSA oracle for the crypto tests, built on the `cryptography`
package (OpenSSL underneath). Numbers travel as hexadecimal text.

  probe                                  prints "ok" when the package loads
  gen BITS                               prints n e d p q dp dq qinv, one per line
  encrypt N E MSG                        PKCS #1 v1.5 encryption, prints the ciphertext
  decrypt N E D P Q DP DQ QINV CT        PKCS #1 v1.5 decryption, prints the message
  check N E D P Q DP DQ QINV             prints "ok" or the first property that fails
  modexp B E M                           prints B^E mod M
"""
import sys


def load():
    from cryptography.hazmat.primitives.asymmetric import rsa, padding
    return rsa, padding


def private_key(rsa, h):
    n, e, d, p, q, dp, dq, qinv = (int(x, 16) for x in h)
    pub = rsa.RSAPublicNumbers(e, n)
    return rsa.RSAPrivateNumbers(p, q, d, dp, dq, qinv, pub).private_key()


def main(argv):
    cmd = argv[1] if len(argv) > 1 else ""
    if cmd == "modexp":
        b, e, m = (int(x, 16) for x in argv[2:5])
        print(format(pow(b, e, m), "x"))
        return 0
    try:
        rsa, padding = load()
    except ImportError:
        print("missing")
        return 3
    if cmd == "probe":
        print("ok")
        return 0
    if cmd == "gen":
        key = rsa.generate_private_key(public_exponent=65537, key_size=int(argv[2]))
        pn = key.private_numbers()
        for v in (pn.public_numbers.n, pn.public_numbers.e, pn.d, pn.p, pn.q, pn.dmp1, pn.dmq1, pn.iqmp):
            print(format(v, "x"))
        return 0
    if cmd == "encrypt":
        n, e = int(argv[2], 16), int(argv[3], 16)
        ct = rsa.RSAPublicNumbers(e, n).public_key().encrypt(bytes.fromhex(argv[4]), padding.PKCS1v15())
        print(ct.hex())
        return 0
    if cmd == "decrypt":
        key = private_key(rsa, argv[2:10])
        print(key.decrypt(bytes.fromhex(argv[10]), padding.PKCS1v15()).hex())
        return 0
    if cmd == "check":
        n, e, d, p, q, dp, dq, qinv = (int(x, 16) for x in argv[2:10])
        if p * q != n:
            print("n != p*q")
            return 0
        from math import gcd
        lam = (p - 1) * (q - 1) // gcd(p - 1, q - 1)
        checks = [
            ("d*e != 1 mod lcm(p-1,q-1)", (d * e) % lam == 1),
            ("dp != d mod (p-1)", dp == d % (p - 1)),
            ("dq != d mod (q-1)", dq == d % (q - 1)),
            ("qinv*q != 1 mod p", (qinv * q) % p == 1),
        ]
        for name, ok in checks:
            if not ok:
                print(name)
                return 0
        try:
            # Loading runs OpenSSL's own key check (primality of p and q included).
            private_key(rsa, argv[2:10])
        except ValueError as exc:
            print("openssl rejects the key: %s" % exc)
            return 0
        print("ok")
        return 0
    print("usage: rsa_oracle.py probe|gen|encrypt|decrypt|check|modexp ...", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
