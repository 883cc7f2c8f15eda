"""Damaged queryable archives met at every door of the command line (decompress, info, integrity,
query, sql): each either answers as the sound archive does (a restore is the input itself) or
fails with one line "qh7: error: damaged archive: <what>" and status 2, in the project's words,
never a class name of a codec, a back-end or the interpreter."""
import random
import re

import pytest

import qh7

CLASS_NAME = re.compile(r"\b[A-Z][A-Za-z]*Error\b")
TEXT = "id,name,score\n" + "".join(f"{i},n{i % 9},{i * 0.25}\n" for i in range(400))


def mutants(data, rng, n):
    out = []
    for _ in range(n):
        b = bytearray(data)
        kind = rng.randrange(4)
        if kind == 0:
            for _ in range(rng.randint(1, 4)):
                b[rng.randrange(len(b))] = rng.randrange(256)
        elif kind == 1:
            del b[rng.randrange(5, len(b)):]
        elif kind == 2:
            i = rng.randrange(5, len(b))
            b[i:i] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        else:
            i = rng.randrange(5, 40)
            b[i:i + 10] = b"\xff" * 9 + b"\x7f"  # a huge varint in the directory
        out.append(bytes(b))
    return out


def door(capsys, *words):
    """qh7.main(words) in-process: (status, stderr). A damaged archive that the SQL module meets
    leaves it as the QH7Error its front door prints in that one line."""
    try:
        rc = qh7.main([str(w) for w in words])
    except SystemExit as e:
        rc = e.code
    except qh7.QH7Error as e:
        assert str(e).startswith("damaged archive: "), e
        capsys.readouterr()
        return 2, f"qh7: error: {e}\n"
    return (rc or 0), capsys.readouterr().err


@pytest.mark.parametrize("domain", ["qcolumnar", "qjson"])
def test_every_door_says_damage_in_one_form(tmp_path, capsys, domain):
    src = tmp_path / "t.src"
    src.write_text(TEXT if domain == "qcolumnar" else
                   "".join(f'{{"id": {i}, "name": "n{i % 9}"}}\n' for i in range(400)))
    good = tmp_path / "good.qh7"
    qh7.compress(domain, str(src), str(good), row_group=64, keep_queryable=True, quiet=True)
    want = src.read_bytes()
    bad, out = tmp_path / "bad.qh7", tmp_path / "out"
    damaged = 0
    for m in mutants(good.read_bytes(), random.Random(f"doors-{domain}"), 60):
        bad.write_bytes(m)
        for words in (["decompress", bad, out], ["info", bad], ["integrity", bad], ["query", bad, "--where", "0:3:90"],
                      ["sql", bad, "SELECT * WHERE c0 BETWEEN 3 AND 90"]):
            rc, err = door(capsys, *words)
            if words[0] == "decompress" and rc == 0:
                assert out.read_bytes() == want  # a restore is the input or nothing
            if rc == 0:
                continue
            if words[0] == "integrity" and rc == 1 and not err:
                continue  # the trailer was cut off: nothing to verify, said on standard output
            if "damaged archive" not in err:
                # what is no queryable archive any more is said so by the reader's own line
                assert rc in (2, 3) and err.count("\n") == 1 and ("isn't tabular" in err or "not an QH-7" in err
                                                                  or "not a queryable" in err), (words, rc, err)
                continue
            damaged += 1
            assert rc == 2 and err.startswith("qh7: error: damaged archive: ") and err.count("\n") == 1, (words, err)
            assert not CLASS_NAME.search(err), err
            if words[0] == "decompress":
                assert not out.exists()
            out.unlink(missing_ok=True)
        out.unlink(missing_ok=True)
    assert damaged > 60
