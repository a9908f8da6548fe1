#!/usr/bin/env python3
"""Lists a tar archive (plain or gzip) as JSON with Python's tarfile module.

Prints one JSON array; each element describes one entry: name, type (the
one-character type flag), linkname, mode, uid, gid, uname, gname, size,
mtime (seconds, a float when fractional), devmajor, devminor, pax_headers,
and own_pax: whether the entry came with an extended header of its own,
found by scanning the raw header blocks independently of tarfile.
Usage: tarcheck.py ARCHIVE
"""
import gzip
import json
import sys
import tarfile


def raw_own_pax(data):
    """For each real entry, whether a 'x' header stood right before it."""
    out = []
    pos = 0
    pending = False
    while pos + 512 <= len(data):
        blk = data[pos:pos + 512]
        if blk == b"\0" * 512:
            break
        field = blk[124:136]
        if field[0] & 0x80:
            size = int.from_bytes(field[1:], "big")
        else:
            size = int(field.strip(b" \0") or b"0", 8)
        flag = blk[156:157]
        pos += 512
        if flag in (b"x", b"g", b"L", b"K"):
            if flag == b"x":
                pending = True
            pos += (size + 511) // 512 * 512
            continue
        out.append(pending)
        pending = False
        if flag not in (b"1", b"2", b"3", b"4", b"5", b"6"):
            pos += (size + 511) // 512 * 512
    return out


def main():
    path = sys.argv[1]
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    own = raw_own_pax(data)
    entries = []
    with tarfile.open(path, "r:*") as tf:
        for i, m in enumerate(tf.getmembers()):
            mtime = m.mtime
            if isinstance(mtime, float) and mtime.is_integer():
                mtime = int(mtime)
            entries.append({
                "name": m.name,
                "type": m.type.decode("latin-1"),
                "linkname": m.linkname,
                "mode": m.mode,
                "uid": m.uid,
                "gid": m.gid,
                "uname": m.uname,
                "gname": m.gname,
                "size": m.size,
                "mtime": mtime,
                "devmajor": m.devmajor,
                "devminor": m.devminor,
                "pax_headers": dict(m.pax_headers),
                "own_pax": own[i] if i < len(own) else None,
            })
    json.dump(entries, sys.stdout, sort_keys=True)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
