"""The README's commands are tests: every command line its code blocks show, and every one its
prose shows in full, is either run here on small fixtures in a clean folder (as the shell runs
it, each step as a process with a time-out, expecting status 0 and the output the README
describes) or named with the test that runs it elsewhere (a server, a database, a bucket, the
whole suite). The README is read when the tests run, so a line added or changed there without a
case here fails."""
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[1] / "README.md"
TIMEOUT = 300

# Programs the README names, as the console scripts and `python -m` run them, in the test's
# interpreter (and with its module path).
PROGRAMS = {"qh7": "qh7", "qh7-optimize": "qh7_optimize", "db-cold": "db_cold", "qh7-tier": "qh7_tier",
            "delta-qh7": "delta_qh7", "qh7-cloud": "qh7_cloud"}
PREFIXES = ("qh7 ", "qh7-", "python -m ", "db-cold ", "delta-qh7 ", "scripts/", "aws ", "curl ", "openssl ",
            "producer ", ".venv/bin/python")


def normal(line):
    """A command line as the tables below name it: its trailing comment dropped, blanks joined."""
    line = re.sub(r"\s+#\s.*$", "", line.strip())
    return " ".join(line.split())


def readme_command_lines():
    text = README.read_text()
    lines = []
    # every line of the code blocks
    for block in re.findall(r"^```[^\n]*\n(.*?)^```", text, re.S | re.M):
        lines += [normal(ln) for ln in block.splitlines() if ln.strip()]
    # a command of the prose given with its arguments (not a bare program or subcommand name)
    prose = re.sub(r"^```[^\n]*\n.*?^```", "", text, flags=re.S | re.M)
    for m in re.finditer(r"`([^`]+)`", prose):
        span = normal(m.group(1).replace("\n", " "))
        rest = span.split(" ", 1)[1] if " " in span else ""
        if span.startswith(PREFIXES) and ("[" in rest or "..." in rest or " -" in " " + rest):
            lines.append(span)
    return lines


# ---------------------------------------------------------------- fixtures

def fixtures(d):
    rows = ["id,price,city,qty"] + [f"{i},{100 + (i * 37) % 150},{['Oslo', 'Rome', 'Lima'][i % 3]},{i % 13}"
                                    for i in range(1, 400)]
    for name in ("data.csv", "t.csv", "huge.csv", "a.csv"):
        (d / name).write_text("\n".join(rows) + "\n")
    (d / "num.csv").write_text("".join(f"{i},{(i * 37) % 150},{i % 13}\n" for i in range(400)))
    (d / "logs.jsonl").write_text("".join(f'{{"ts": {1700000000 + i}, "level": "{["info", "warn"][i % 2]}", '
                                          f'"msg": "request {i} served"}}\n' for i in range(300)))
    (d / "b.log").write_text("".join(f"Jan  1 00:00:{i % 60:02d} host sshd[{100 + i}]: Accepted publickey for u{i % 5} "
                                     f"from 10.0.0.{i % 9} port {4000 + i} ssh2\n" for i in range(200)))
    # a table's batches: the first with its header line, the later ones without, as appends go
    (d / "batch.csv").write_text("a,b\n1,x\n2,y\n3,z\n")
    (d / "batch2.csv").write_text("1,u\n4,w\n")
    lines = ["##fileformat=VCFv4.2", "##contig=<ID=chr1>",
             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2"]
    lines += [f"chr1\t{50000 + i * 1000}\t.\tA\tG\t50\tPASS\tDP={i}\tGT\t0/1\t0/0" for i in range(200)]
    (d / "cohort.vcf").write_text("\n".join(lines) + "\n")
    w, h = 32, 16  # four frames of 8-bit luma
    (d / "in.y4m").write_bytes(b"YUV4MPEG2 W32 H16 F25:1 Ip A1:1 Cmono\n" + b"".join(
        b"FRAME\n" + bytes((x + y + k * 3) % 256 for y in range(h) for x in range(w)) for k in range(4)))
    (d / "s.osm").write_text('<?xml version="1.0"?>\n<osm version="0.6">\n  <node id="1" lat="1.0" lon="2.0" '
                             'version="1" timestamp="2020-01-01T00:00:00Z"/>\n</osm>\n')
    (d / "W").mkdir()
    for name in ("a.log", "b.csv"):
        (d / "W" / name).write_text("".join(f"line {i}\n" for i in range(300)))
    (d / "SRC").mkdir()
    (d / "SRC" / "one.csv").write_text("\n".join(rows[:50]) + "\n")


def env_for(d):
    """PATH with the README's program names in front, each running in this interpreter."""
    bin_dir = d.parent / (d.name + ".bin")
    bin_dir.mkdir()
    wrappers = dict(PROGRAMS, python=None)
    for name, module in wrappers.items():
        run = f'exec "{sys.executable}" "$@"' if module is None else f'exec "{sys.executable}" -m {module} "$@"'
        (bin_dir / name).write_text(f"#!/bin/sh\n{run}\n")
        (bin_dir / name).chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '')}")
    # the module path the suite was started with, from any folder
    given = os.environ.get("PYTHONPATH", "")
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in given.split(os.pathsep) if p)
    return env


# ---------------------------------------------------------------- what runs here

PARQUET = ("python -c 'import pyarrow.csv as c, pyarrow.parquet as p; "
           "p.write_table(c.read_csv(\"t.csv\"), \"table.parquet\")'")
SQLITE_TABLE = ("python -c 'import sqlite3; c = sqlite3.connect(\"db.sqlite\"); "
                "c.execute(\"create table T(id integer primary key, note text)\"); "
                "c.executemany(\"insert into T values (?, ?)\", [(i, \"n%d\" % i) for i in range(1, 50)]); c.commit()'")

# README line -> the steps that run it (shell text; the README's placeholders and alternatives
# made concrete), each with a pattern its standard output must hold.
RUN = {
    "qh7 compress auto data.csv data.qh7": [
        ("qh7 compress auto data.csv data.qh7", r"LOSSLESS \(byte-for-byte\): True")],
    "qh7 compress auto huge.csv huge.qh7 [--in-memory]": [
        ("qh7 compress auto huge.csv huge.qh7", r"LOSSLESS"),
        ("qh7 compress auto huge.csv huge2.qh7 --in-memory", r"LOSSLESS")],
    "producer | qh7 compress auto - out.qh7": [
        ("cat data.csv | qh7 compress auto - out.qh7", r"LOSSLESS"),
        ("qh7 decompress out.qh7 back.csv && cmp back.csv data.csv", r"")],
    "qh7 decompress data.qh7 data.csv": [
        ("qh7 compress auto data.csv data.qh7 && mv data.csv orig.csv", r""),
        ("qh7 decompress data.qh7 data.csv && cmp data.csv orig.csv", r"")],
    "qh7 decompress data.qh7 - | consumer": [
        ("qh7 compress auto data.csv data.qh7", r""),
        ("qh7 decompress data.qh7 - | cmp - data.csv && test ! -e ./- && echo no-file", r"^no-file\n$")],
    "qh7 compress qcolumnar t.csv t.qh7 --keep-queryable [--row-group N] [--quiet]": [
        ("qh7 compress qcolumnar t.csv t.qh7 --keep-queryable", r"LOSSLESS \(byte-for-byte\): True"),
        ("qh7 compress qcolumnar t.csv t2.qh7 --keep-queryable --row-group 64", r"'row_group': 64"),
        ("qh7 compress qcolumnar t.csv t3.qh7 --keep-queryable --quiet && cmp t.qh7 t3.qh7 && echo same",
         r"same")],
    "qh7 compress auto logs.jsonl logs.qh7 --optimize query": [
        ("qh7 compress auto logs.jsonl logs.qh7 --optimize query", r"\[qjson2?\]")],
    "qh7 query t.qh7 --where price:100:200 --eq city:Oslo --select id,price [--limit 50] [--extract out.qh7]": [
        ("qh7 compress qcolumnar t.csv t.qh7 --keep-queryable", r""),
        ("qh7 query t.qh7 --where price:100:200 --eq city:Oslo --select id,price", r"(?m)^6,172$"),
        ("qh7 query t.qh7 --where price:100:200 --eq city:Oslo --select id,price --limit 50", r"(?m)^6,172$"),
        ("qh7 query t.qh7 --where price:100:200 --eq city:Oslo --select id,price --extract out.qh7"
         " && qh7 integrity out.qh7", r"")],
    'qh7 sql t.qh7 "SELECT c0, c2 WHERE c1 BETWEEN 5 AND 9"': [
        ("qh7 compress qcolumnar t.csv t.qh7 --keep-queryable", r""),
        ('qh7 sql t.qh7 "SELECT c0, c2 WHERE c1 BETWEEN 100 AND 101"', r"(?m)^73,Rome$")],
    "qh7 sql t.qh7 - < query.sql": [
        ("qh7 compress qcolumnar t.csv t.qh7 --keep-queryable", r""),
        ("echo 'SELECT c0, c2 WHERE c1 BETWEEN 100 AND 101' > query.sql && qh7 sql t.qh7 - < query.sql",
         r"(?m)^73,Rome$")],
    "qh7 query t.qh7 --where meta.id:10:10": [
        ("""printf '{"id":1,"meta":{"id":10}}\n{"id":2,"meta":{"id":20}}\n' > n.jsonl"""
         " && qh7 compress qjson n.jsonl t.qh7 --keep-queryable", r""),
        ("qh7 query t.qh7 --where meta.id:10:10", r"(?m)^1,10$"),
        ('qh7 sql t.qh7 "SELECT id WHERE meta.id = 10"', r"(?m)^1$")],
    "qh7 info t.qh7 ; qh7 integrity t.qh7 ; qh7 verify columnar data.csv ; qh7 bench columnar data.csv": [
        ("qh7 compress qcolumnar t.csv t.qh7 --keep-queryable", r""),
        ("qh7 info t.qh7", r"qcolumnar"),
        ("qh7 integrity t.qh7", r"."),
        ("qh7 verify columnar data.csv", r"."),
        ("qh7 bench columnar data.csv", r".")],
    "qh7 arrow t.qh7 out.arrow ; qh7 bundle b.qh7 a.csv b.log ; qh7 migrate SRC DST ; qh7 vault serve C.qh7": [
        # `qh7 vault serve` is a server: tests/servers/qh7_vault/test_qh7_vault.py
        ("qh7 compress qcolumnar t.csv t.qh7 --keep-queryable && qh7 arrow t.qh7 out.arrow && test -s out.arrow", r""),
        ("qh7 bundle b.qh7 a.csv b.log && python -m qh7_bundle list b.qh7", r"b\.log"),
        ("qh7 migrate SRC DST && ls DST", r"one")],
    "python -m qh7_bundle create b.qh7 FILES... | list b.qh7 | extract b.qh7 [ENTRY] -C OUT | verify b.qh7": [
        ("python -m qh7_bundle create b.qh7 a.csv b.log", r""),
        ("python -m qh7_bundle list b.qh7", r"a\.csv"),
        ("python -m qh7_bundle extract b.qh7 -C OUT && cmp OUT/a.csv a.csv", r""),
        ("python -m qh7_bundle extract b.qh7 b.log -C OUT2 && cmp OUT2/b.log b.log", r""),
        ("python -m qh7_bundle verify b.qh7", r".")],
    "python -m qh7_doctor scan DIR [--sample-mb 8] [--report r.html]": [
        ("python -m qh7_doctor scan SRC", r"one\.csv"),
        ("python -m qh7_doctor scan SRC --sample-mb 8 --report r.html && test -s r.html", r"")],
    "python -m qh7_migrate SRC DST [--workers N] [--mode thread|process] [--timeout 600] [--manifest m.json]": [
        ("python -m qh7_migrate SRC DST", r""),
        ("python -m qh7_migrate SRC DST2 --workers 2 --mode process --timeout 600 --manifest m.json"
         " && test -s m.json", r"")],
    "python -m parquet_bridge to table.parquet [table.qh7] [--cluster-by a,b] | from table.qh7 [table.csv]": [
        (PARQUET, r""),
        ("python -m parquet_bridge to table.parquet", r""),
        ("python -m parquet_bridge to table.parquet other.qh7 --cluster-by city,id", r""),
        ("python -m parquet_bridge from table.qh7", r""),
        ("python -m parquet_bridge from other.qh7 back.csv && test -s back.csv", r"")],
    'python -m qh7_duckdb a.qh7 ["SELECT c1 FROM t WHERE c0 > 5"]': [
        ("qh7 compress qcolumnar a.csv a.qh7 --keep-queryable", r""),
        ("python -m qh7_duckdb a.qh7", r"."),
        ('python -m qh7_duckdb a.qh7 "SELECT c1 FROM t WHERE c0 > 397"', r"\[\(126,\), \(163,\)\]")],
    "python -m qh7_arrow a.qh7 --to ipc|feather|pandas|polars [--columns c2 c0]": [
        ("qh7 compress qcolumnar a.csv a.qh7 --keep-queryable", r""),
        ("python -m qh7_arrow a.qh7 --to ipc", r"."),
        ("python -m qh7_arrow a.qh7 --to feather", r"."),
        ("python -m qh7_arrow a.qh7 --to pandas --columns c2 c0", r"."),
        ("python -m qh7_arrow a.qh7 --to polars", r".")],
    # qh7remote needs a server: tests/query/qh7remote/test_remote.py
    """python -m qh7_sql t.qh7 "SELECT ... WHERE ..." ; python -m qh7remote URL '{"0": [lo, null]}'""": [
        ("qh7 compress qcolumnar t.csv t.qh7 --keep-queryable", r""),
        ('python -m qh7_sql t.qh7 "SELECT c0 WHERE c0 BETWEEN 5 AND 6"', r"(?m)^6$")],
    # a table of several batches, the later ones without a header line, through every form
    'python -m qh7_table DIR append batch.csv|-|FIFO [--delim ";"] [--again] | scan col:lo:hi | stats': [
        ("python -m qh7_table T append batch.csv", r"^\{'id': 0, 'file': 'seg_000000\.qh7', 'rows': 4, "),
        ("python -m qh7_table T append batch2.csv", r"'rows': 2, .*\n\{'segments': 2, 'rows': 6, "),
        ("printf '5,v\\n6,v\\n' | python -m qh7_table T append -", r"'source': \{'name': 'stdin'"),
        ("mkfifo F && { printf '7,q\\n' > F & } && python -m qh7_table T append F", r"'rows': 1, "),
        ("python -m qh7_table T append batch2.csv 2> err.txt; test $? = 1 && cat err.txt",
         r"^qh7_table: error: RuntimeError: batch2\.csv is already in the table as seg_000001\.qh7 \(2 rows\)"),
        ("python -m qh7_table T append batch2.csv --again", r"\{'segments': 5, 'rows': 11, "),
        ("printf '8;r\\n9;s\\n' > semi.csv && python -m qh7_table T append semi.csv --delim ';'",
         r"\{'segments': 6, 'rows': 13, "),
        # every row once, by name and by index (the header line names the columns and is no row)
        ("python -m qh7_table T scan a:1:4", r'^7 rows; \{.*"segments_total": 6'),
        ("python -m qh7_table T scan 0:1:4", r"^7 rows; "),
        ("python -m qh7_table T scan", r"^12 rows; "),
        ("python -m qh7_table T stats", r"^\{'segments': 6, 'rows': 13, 'bytes': \d+\}$")],
    "producer | python -m qh7_live DIR [--batch-lines 50000] [--batch-secs 30]": [
        ("cat batch.csv | python -m qh7_live L", r"stream ended: 4 rows in 1 segment\(s\); chain verified: True"),
        ("printf '1,a\\n2,b\\n3,c\\n' | python -m qh7_live L --batch-lines 2 --batch-secs 30",
         r"\r  sealed seg 1: 2 rows .*\n\r  sealed seg 2: 3 rows .*\n\nstream ended: 3 rows in 3 segment\(s\)"),
        ("python -m qh7_table L scan a:1:2", r"^4 rows; ")],
    "python -m qh7_attest DIR [--deep] [--report out.html] [--timestamp]": [
        # --timestamp asks a time-stamp authority: tests/tables/qh7_attest/test_attest.py (a local one)
        ("python -m qh7_table T append batch.csv && python -m qh7_table T append batch2.csv", r""),
        ("python -m qh7_attest T", r"VERIFIED|verified"),
        ("python -m qh7_attest T --deep --report out.html && test -s out.html", r"")],
    "python -m exact_columnar FILE [DELIM] [MAX_LINES|-] [QUOTED]": [
        ("python -m exact_columnar data.csv", r"."),
        ("python -m exact_columnar data.csv , 100", r".")],
    "python -m exact_json_v3 FILE [PRESET [MAX_LINES]]": [
        ("python -m exact_json_v3 logs.jsonl", r".")],
    "python -m exact_ssh [LOG [TEMPLATES.csv [PRESET]]]": [
        ("python -m exact_ssh b.log", r".")],
    "qh7-optimize --bound F": [
        ("qh7-optimize compress num.csv n.qh7o --bound 0.01", r"max_err=")],
    "qh7-optimize compress in.npy|in.csv out.qh7o [--bound 0.01] | decompress in.qh7o out.npy | verify in.qh7o": [
        ("qh7-optimize compress num.csv n.qh7o", r"."),
        ("qh7-optimize compress num.csv n2.qh7o --bound 0.01", r"max_err="),
        ("qh7-optimize decompress n.qh7o out.npy && test -s out.npy", r""),
        ("qh7-optimize verify n.qh7o", r".")],
}

RUN.update({
    "qh7 query cohort.qh7 --region chr1:100000-200000 --extract cut.qh7": [
        ("qh7 compress vcf cohort.vcf cohort.qh7", r"LOSSLESS"),
        ("qh7 query cohort.qh7 --region chr1:100000-200000 --extract cut.qh7",
         r"extracted 101 variants in chr1:100000-200000 -> cut\.qh7")],
    "qh7 media ... ; qh7 optimize ... ; qh7 video ...": [
        ("qh7 media build in.y4m M && qh7 media info M", r"'frames': 4"),
        ("qh7 optimize compress num.csv n.qh7o", r"."),
        ("qh7 video compress in.y4m v.qh7v", r"4 frames")],
    "python -m qh7_video compress in.y4m|in.npy out.qh7v | decompress in.qh7v out.npy | verify in.qh7v": [
        ("python -m qh7_video compress in.y4m in.qh7v", r"4 frames"),
        ("python -m qh7_video decompress in.qh7v out.npy", r"4 frames"),
        ("python -m qh7_video compress out.npy again.qh7v", r"4 frames"),
        ("python -m qh7_video verify in.qh7v", r"^OK  integrity verified")],
    "python -m qh7_media build VIDEO OUT [EVERY] | info|verify FILE | get FILE I [OUT.png] | query FILE time T0 T1": [
        ("python -m qh7_media build in.y4m M && python -m qh7_media build in.y4m M2 2", r"built 4 frames"),
        ("python -m qh7_media info M", r"'frames': 4"),
        ("python -m qh7_media verify M", r"ok=True"),
        ("python -m qh7_media get M 1 f1.png && test -s f1.png", r"frame 1 -> f1\.png"),
        ("python -m qh7_media get M 2", r"frame 2"),
        ("python -m qh7_media query M time 0 0.1", r"\[0, 1, 2\]")],
    "python -m exact_osm [PATH [PRESET [LINES [PBF_SIZE]]]]": [
        ("python -m exact_osm s.osm", r"LOSSLESS \(byte-for-byte\): True")],
    # the PostgreSQL and MySQL forms need their servers: tests/tiering/db_cold/test_db_cold_cli.py
    "DB_COLD_PASSWORD=PW db-cold archive --dsn postgresql://U@H/DB|mysql://U@H/DB|FILE.sqlite --table T "
    "--watermark id --before V --out cold/ [--delete]": [
        (SQLITE_TABLE, r""),
        ("DB_COLD_PASSWORD=PW db-cold archive --dsn db.sqlite --table T --watermark id --before 30 --out cold/",
         r"archived 29 rows of T \[1\.\.29\]"),
        ("DB_COLD_PASSWORD=PW db-cold archive --dsn db.sqlite --table T --watermark id --before 40 --out cold/ "
         "--delete", r"archived 10 rows of T \[30\.\.39\] .*\[deleted 10 from source\]")],
    "db-cold query --out cold/ --table T --where id=10..20 --select id,note ; db-cold status --out cold/": [
        (SQLITE_TABLE, r""),
        ("db-cold archive --dsn db.sqlite --table T --watermark id --before 30 --out cold/", r""),
        ("db-cold query --out cold/ --table T --where id=10..20 --select id,note",
         r"(?s)^id,note\n10,n10\n.*20,n20\n$"),
        ("db-cold status --out cold/", r"29 rows")],
    # `serve` is a server: tests/servers/iceberg_bridge/test_iceberg_bridge.py
    "python -m iceberg_bridge tier ROOT | serve ROOT [--port 8088] [--allow-remote]": [
        ("mkdir ROOT && " + PARQUET.replace("table.parquet", "ROOT/t.parquet"), r""),
        ("python -m iceberg_bridge tier ROOT", r"(?m)^tiered 1 file\(s\): ")],
    "delta-qh7 tier TABLE [--delete-original] [--dry-run] | rehydrate TABLE | list TABLE": [
        ("python -c 'import deltalake, pyarrow as pa; deltalake.write_deltalake(\"D\", pa.table("
         "{\"id\": list(range(300)), \"name\": [\"n%d\" % (i % 7) for i in range(300)]}))'", r""),
        ("delta-qh7 tier D --dry-run", r"would tier: part-"),
        ("delta-qh7 tier D", r"== tiered 1 data file\(s\)"),
        ("delta-qh7 list D", r"part-"),
        ("delta-qh7 tier D --delete-original", r"\[original removed\]"),
        ("delta-qh7 rehydrate D", r"== rehydrated 1 data file\(s\) =="),
        ("python -c 'import deltalake; print(deltalake.DeltaTable(\"D\").to_pyarrow_dataset().count_rows())'",
         r"^300$")],
    "python -m qh7_watch DIR [--older-than 7d] [--interval 60] [--include PATTERNS] [--delete-original] [--dry-run] "
    "[--once] [--verify-ledger]": [
        ("python -m qh7_watch W --older-than 7d --once", r"^$"),
        ("python -m qh7_watch W --older-than 0 --once --dry-run", r"would tier .*a\.log"),
        ("python -m qh7_watch W --older-than 0 --interval 60 --include '*.log' --once", r"tiered a\.log"),
        ("python -m qh7_watch W --older-than 0 --include '*.csv' --delete-original --once",
         r"tiered b\.csv: .*original deleted"),
        ("python -m qh7_watch W --verify-ledger", r"ledger: VERIFIED")],
    "python -m qh7_page SRC|ARCHIVE.qh7 OUT.html [--title T] [--subtitle S]": [
        ("python -m qh7_page t.csv out.html --title T --subtitle S && test -s out.html", r"self-contained"),
        ("qh7 compress qcolumnar t.csv z.qh7 --keep-queryable --block-backend zstd && python -m qh7_page z.qh7 z.html",
         r"self-contained")],
})

# README line -> where it runs instead: a server, an external service or a database the suite
# starts there, or the whole suite.
ELSEWHERE = {
    "scripts/run.sh": "scripts/run.sh is the main job itself (it installs and builds); CI runs scripts/test.sh",
    "scripts/test.sh": ".ci/run",
    "scripts/run.sh FILE...": "scripts/run.sh (as above)",
    "scripts/dev-build.sh NAME [MODULE...]": "scripts/dev-build.sh (every build the suite runs against)",
    "scripts/sanitize.sh [pytest args]": "scripts/sanitize.sh (an ASan/UBSan build of its own, run by hand)",
    ".venv/bin/python -m qh7": "tests/py/test_front_door.py",
    "python -m MODULE": "tests/py/test_front_door.py",
    "qh7 fetch https://host/app.log app.qh7": "tests/pipeline/qh7/test_cli_fetch.py",
    "python -m s3_bridge serve ROOT [--bucket qh7] [--port 9000] [--access-key K --secret-key S]":
        "tests/servers/s3_bridge/test_s3_bridge.py",
    "qh7-cloud serve DIR [--port 9100] [--bucket qh7] [--host H --access-key K --secret-key S] [--sql-token T]":
        "tests/servers/qh7_cloud/test_service.py",
    "aws s3api put-object --bucket qh7 --key k --body FILE --endpoint-url http://127.0.0.1:9100":
        "tests/servers/qh7_cloud/test_cloud_cli.py",
    'curl --aws-sigv4 aws:amz:us-east-1:s3 --user K:S -H "x-amz-content-sha256: $(sha256sum FILE | cut -d\' \' -f1)" '
    "-T FILE http://127.0.0.1:9100/qh7/k": "tests/servers/qh7_cloud/test_cloud_cli.py",
    """curl -X POST localhost:9100/sql -d '{"sql": "SELECT ... FROM key WHERE ..."}'""":
        "tests/servers/qh7_cloud/test_cloud_http.py",
    'qh7-tier --bucket B [--endpoint URL] [--prefix P] [--older-than 7d] [--include "*.csv,*.log"] '
    "[--delete-original] [--dry-run] [--once] [--interval 300]": "tests/tiering/qh7_tier/test_tier_cli.py",
    "python -m qh7_desktop [--port 8181] [--key KEY] [--outdir DIR] [--no-browser]":
        "tests/frontends/qh7_desktop/test_desktop_server.py",
    "python -m qh7_mcp": "tests/mcp_server/qh7_mcp/test_mcp_tools.py",
    "openssl ts -verify": "tests/tables/qh7_attest/test_attest.py",
}


def test_every_readme_command_is_run_here_or_elsewhere():
    shown = readme_command_lines()
    assert shown, "no command lines found in README.md"
    unaccounted = [ln for ln in shown if ln not in RUN and ln not in ELSEWHERE]
    assert not unaccounted, "README command lines with no case here: " + repr(unaccounted)
    stale = [k for k in list(RUN) + list(ELSEWHERE) if k not in shown]
    assert not stale, "cases for lines the README no longer shows: " + repr(stale)
    root = README.parent
    for line, where in ELSEWHERE.items():
        path = where.split()[0]
        assert (root / path).exists(), f"{line!r} is said to run in {path}, which is not there"


@pytest.mark.parametrize("line", list(RUN))
def test_readme_command(tmp_path, line):
    d = tmp_path / "work"
    d.mkdir()
    fixtures(d)
    env = env_for(d)
    for step, pattern in RUN[line]:
        r = subprocess.run(["bash", "-c", "set -o pipefail; " + step], cwd=d, env=env, capture_output=True,
                           timeout=TIMEOUT)
        out, err = (b.decode("utf-8", "replace") for b in (r.stdout, r.stderr))
        assert r.returncode == 0, f"{step!r} ended with {r.returncode}: {err[-2000:]}"
        assert re.search(pattern, out), f"{step!r} printed {out[-2000:]!r}, not {pattern!r}"
