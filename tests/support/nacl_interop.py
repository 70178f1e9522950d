"""The editor service's side of the capsule format, written independently with PyNaCl and Python's json
module, so that tests can check the engine against it.

    nacl_interop.py seal PAYLOAD_FILE SEED_B64 DEVICE_PUBLIC_KEY_B64   -> sealed capsule (base64)
    nacl_interop.py open SEALED_FILE DEVICE_SECRET_KEY_B64 VERIFY_KEY_B64 -> payload, canonical form
    nacl_interop.py dumps VALUES_FILE  -> canonical form of each value of a JSON list, one per line

Files are UTF-8 JSON; output is UTF-8 on standard output. Run with the system /usr/bin/python3 (python3-nacl).
"""
import base64
import json
import sys

import nacl.public
import nacl.signing


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def read_json(path):
    with open(path, "rb") as f:
        return json.loads(f.read().decode("utf-8"))


def seal(payload_path, seed_b64, device_pk_b64):
    payload = read_json(payload_path)
    signed = nacl.signing.SigningKey(base64.b64decode(seed_b64)).sign(canonical(payload).encode("utf-8"))
    box = nacl.public.SealedBox(nacl.public.PublicKey(base64.b64decode(device_pk_b64)))
    return base64.b64encode(box.encrypt(bytes(signed))).decode("ascii")


def open_capsule(sealed_path, device_sk_b64, verify_key_b64):
    with open(sealed_path, "rb") as f:
        sealed = base64.b64decode(f.read(), validate=True)
    box = nacl.public.SealedBox(nacl.public.PrivateKey(base64.b64decode(device_sk_b64)))
    message = nacl.signing.VerifyKey(base64.b64decode(verify_key_b64)).verify(box.decrypt(sealed))
    return canonical(json.loads(message.decode("utf-8")))


def main(argv):
    mode, args = argv[1], argv[2:]
    if mode == "seal":
        out = seal(*args)
    elif mode == "open":
        out = open_capsule(*args)
    elif mode == "dumps":
        out = "\n".join(canonical(v) for v in read_json(args[0]))
    else:
        raise SystemExit("unknown mode " + repr(mode))
    sys.stdout.buffer.write(out.encode("utf-8"))


if __name__ == "__main__":
    main(sys.argv)
