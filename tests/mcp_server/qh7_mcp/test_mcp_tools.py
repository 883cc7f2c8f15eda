"""The MCP tool server: the tools through a real stdio client, and their path rules, argument
lists and answer text called in-process (with a stand-in command line where the real one
cannot show the case)."""
import json
import os
import random
import re
import signal
import subprocess
import sys
import textwrap
import time

import anyio
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

import qh7_mcp

DESCRIPTIONS = {
    "qh7_compress": (
        "Compress a file to QH-7 (verified lossless). `domain`: auto | columnar | json | log | ssh |\n"
        "    vcf | osm | jsondoc | dicom. Set queryable=True to use the qcolumnar codec (queryable in place,\n"
        "    still byte-exact). Returns the codec chosen, output path, sizes, ratio, and the lossless check."),
    "qh7_info": (
        "Inspect an QH-7 archive: format, codec, whether it's queryable, schema (rows/columns/types/\n"
        "    row-groups), and integrity-trailer status. Use this before querying."),
    "qh7_query": (
        "Run a SQL-ish query over a queryable (qcolumnar) QH-7 archive, reading only the blocks the\n"
        "    query touches (zone-map pushdown). Example sql:\n"
        "      SELECT c0,c1 WHERE c0 BETWEEN 100 AND 200 AND c1 >= 42000\n"
        "    Columns are c0,c1,... (or names if the file has a header). Returns the matching rows."),
    "qh7_verify_integrity": (
        "Verify an QH-7 archive's embedded SHA-256 integrity trailer: decompress, recompute the digest,\n"
        "    and confirm the data is byte-for-byte unchanged. Use this to prove an archive is untampered."),
}


def write_table(path, rows=3000):
    """A headed CSV large enough for the queryable encoding to beat the raw fallback."""
    r = random.Random(7)
    lines = ["id,name,val"] + [f"{i},n{r.randrange(50)},{r.randrange(100000)}" for i in range(rows)]
    path.write_text("\n".join(lines) + "\n")
    return path


def cli_answer(*args):
    """What the command line prints for ARGS, joined and trimmed as a tool answers it."""
    r = subprocess.run([sys.executable, "-m", "qh7", *map(str, args)], capture_output=True, text=True, timeout=120)
    text = r.stdout + ("\n" + r.stderr if r.stderr.strip() else "")
    return text.strip() or f"(exit {r.returncode}, no output)"


def child_env():
    """This process's environment for a server started in another folder (search path made absolute)."""
    env = dict(os.environ)
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep) if p)
    return env


def with_session(cwd, body):
    """Starts `python -m qh7_mcp` in CWD, runs BODY(session) over stdio, returns its result."""
    async def go():
        params = StdioServerParameters(command=sys.executable, args=["-m", "qh7_mcp"], env=child_env(),
                                       cwd=str(cwd))
        with open(cwd / "server.err", "w") as errlog, anyio.fail_after(180):
            async with stdio_client(params, errlog=errlog) as (r, w):
                async with ClientSession(r, w) as s:
                    await s.initialize()
                    return await body(s)
    return anyio.run(go)


def text_of(result):
    assert len(result.content) == 1
    return result.isError, result.content[0].text


@pytest.fixture
def fake_cli(tmp_path, monkeypatch):
    """A stand-in `qh7` in a folder used as ROOT: the child runs SOURCE instead of the command line."""
    root = tmp_path / "root"
    root.mkdir()

    def make(source):
        (root / "qh7.py").write_text(textwrap.dedent(source))
        monkeypatch.setattr(qh7_mcp, "ROOT", str(root))
        return root
    return make


# ---- over stdio ---------------------------------------------------------------------------------

@pytest.mark.timeout(240)
def test_tools_listed_in_order_with_exact_descriptions_and_parameters(tmp_path):
    async def body(s):
        return (await s.list_tools()).tools
    tools = with_session(tmp_path, body)
    assert [t.name for t in tools] == list(DESCRIPTIONS)
    assert {t.name: t.description for t in tools} == DESCRIPTIONS
    schema = {t.name: t.inputSchema for t in tools}
    compress = schema["qh7_compress"]
    assert compress["required"] == ["input_path"]
    assert {k: (v["type"], v.get("default")) for k, v in compress["properties"].items()} == {
        "input_path": ("string", None), "output_path": ("string", ""), "domain": ("string", "auto"),
        "queryable": ("boolean", False)}
    assert schema["qh7_query"]["required"] == ["qh7_path", "sql"]
    for name in ("qh7_info", "qh7_verify_integrity"):
        assert schema[name]["required"] == ["qh7_path"]
        assert list(schema[name]["properties"]) == ["qh7_path"]


@pytest.mark.timeout(300)
def test_tool_calls_over_stdio_answer_what_the_command_line_prints(tmp_path):
    work = tmp_path / "work dir"
    work.mkdir()
    write_table(work / "t.csv")
    sql = "SELECT id,name WHERE id BETWEEN 100 AND 104"

    async def body(s):
        out = {}
        # Relative paths resolve against the server's working directory.
        out["compress"] = await s.call_tool("qh7_compress", {"input_path": "t.csv", "queryable": True,
                                                             "domain": "json"})
        q = str(work / "t.qh7")
        out["info"] = await s.call_tool("qh7_info", {"qh7_path": q})
        out["sql"] = await s.call_tool("qh7_query", {"qh7_path": q, "sql": sql})
        out["integrity"] = await s.call_tool("qh7_verify_integrity", {"qh7_path": q})
        out["again"] = await s.call_tool("qh7_compress", {"input_path": "t.qh7"})
        out["missing"] = await s.call_tool("qh7_info", {"qh7_path": str(work / "nope.qh7")})
        return out
    res = {k: text_of(v) for k, v in with_session(work, body).items()}
    assert {k for k, (err, _) in res.items() if err} == {"again", "missing"}
    archive = work / "t.qh7"
    compress = res["compress"][1]
    assert "[qcolumnar]" in compress and "LOSSLESS (byte-for-byte): True" in compress
    assert compress.endswith(f"\noutput: {archive} ({archive.stat().st_size:,} bytes)")
    assert res["info"][1] == cli_answer("info", archive)
    assert "queryable   : yes (qcolumnar)" in res["info"][1]
    assert res["sql"][1] == cli_answer("sql", archive, sql)
    rows = (work / "t.csv").read_text().splitlines()[101:106]
    assert res["sql"][1].splitlines()[:5] == [row.rsplit(",", 1)[0] for row in rows]
    temp_name = re.compile(r"decompressed -> .+ \(")  # the decode's own temporary file
    assert temp_name.sub("", res["integrity"][1]) == temp_name.sub("", cli_answer("integrity", archive))
    assert f"{archive}: integrity OK" in res["integrity"][1]
    assert res["again"][1] == f"error: output path is the input file: {archive}"
    assert res["missing"][1] == f"error: file not found: {work / 'nope.qh7'}"


@pytest.mark.timeout(300)
def test_a_failing_call_is_an_error_result_with_the_commands_text(tmp_path):
    src = write_table(tmp_path / "t.csv")
    good, bad, junk = tmp_path / "t.qh7", tmp_path / "bad.qh7", tmp_path / "junk.qh7"
    import qh7
    qh7.compress("qcolumnar", str(src), str(good), quiet=True, keep_queryable=True)
    damaged = bytearray(good.read_bytes())
    damaged[len(damaged) // 2] ^= 0xFF
    bad.write_bytes(bytes(damaged))
    junk.write_bytes(b"not an archive at all")
    calls = {
        "missing input": ("qh7_compress", {"input_path": str(tmp_path / "nope.csv")}),
        "output is the input": ("qh7_compress", {"input_path": str(good)}),
        "unknown domain": ("qh7_compress", {"input_path": str(src), "output_path": str(tmp_path / "o.qh7"),
                                            "domain": "nonsense"}),
        "missing archive": ("qh7_info", {"qh7_path": str(tmp_path / "nope.qh7")}),
        "no archive": ("qh7_info", {"qh7_path": str(junk)}),
        "damaged archive": ("qh7_verify_integrity", {"qh7_path": str(bad)}),
        "parse error": ("qh7_query", {"qh7_path": str(good), "sql": "SELEC id"}),
        "unknown column": ("qh7_query", {"qh7_path": str(good), "sql": "SELECT nope"}),
        "good archive": ("qh7_info", {"qh7_path": str(good)}),
    }

    async def body(s):
        return {k: text_of(await s.call_tool(tool, args)) for k, (tool, args) in calls.items()}
    res = with_session(tmp_path, body)
    assert {k for k, (err, _) in res.items() if not err} == {"good archive"}
    # the text is the tool's answer, unchanged
    for k, (tool, args) in calls.items():
        assert res[k][1] == getattr(qh7_mcp, tool)(**args), k
    assert "qh7: error: damaged archive: " in res["damaged archive"][1]
    assert res["unknown column"][1] == "error: unknown column/field 'nope'"
    assert not (tmp_path / "o.qh7").exists()


@pytest.mark.timeout(300)
def test_queryable_compress_keeps_the_queryable_encoding_where_raw_would_be_smaller(tmp_path):
    import qh7
    src = write_table(tmp_path / "t.csv", rows=5)
    qh7.compress("qcolumnar", str(src), str(tmp_path / "plain.qh7"), quiet=True)
    assert not qh7.is_queryable_qh7(str(tmp_path / "plain.qh7"))  # the raw fallback wins on this table

    async def body(s):
        compress = await s.call_tool("qh7_compress", {"input_path": str(src), "queryable": True})
        rows = await s.call_tool("qh7_query", {"qh7_path": str(tmp_path / "t.qh7"), "sql": "SELECT id WHERE id <= 1"})
        return text_of(compress), text_of(rows)
    (err1, compress), (err2, rows) = with_session(tmp_path, body)
    assert not err1 and not err2
    assert compress.startswith("[qcolumnar] t.csv") and "NOT be queryable" not in compress
    assert qh7.is_queryable_qh7(str(tmp_path / "t.qh7"))
    assert rows.splitlines()[:2] == ["0", "1"]


@pytest.mark.timeout(600)
def test_a_short_call_is_answered_while_a_long_compress_runs(tmp_path):
    import qh7
    big = write_table(tmp_path / "big.csv", rows=300000)  # several seconds of verified compress
    small = write_table(tmp_path / "small.csv", rows=3000)
    qh7.compress("qcolumnar", str(small), str(tmp_path / "small.qh7"), quiet=True, keep_queryable=True)

    async def body(s):
        done = {}

        async def compress():
            done["compress"] = await s.call_tool("qh7_compress", {"input_path": str(big), "queryable": True})
        async with anyio.create_task_group() as tg:
            tg.start_soon(compress)
            await anyio.sleep(1)  # the compress child is under way
            info = await s.call_tool("qh7_info", {"qh7_path": str(tmp_path / "small.qh7")})
            # answered before the compress ended: the server did not queue it behind the compress
            # (no bound on its time: on a loaded machine the child's start-up alone can take seconds)
            compress_pending = "compress" not in done
        return info, compress_pending, done["compress"]
    info, compress_pending, compress = with_session(tmp_path, body)
    assert compress_pending
    assert text_of(info) == (False, cli_answer("info", tmp_path / "small.qh7"))
    assert not compress.isError and "LOSSLESS (byte-for-byte): True" in text_of(compress)[1]


def test_sql_that_does_not_parse_answers_one_line(tmp_path):
    import qh7
    src = write_table(tmp_path / "t.csv", rows=3000)
    qh7.compress("qcolumnar", str(src), str(tmp_path / "t.qh7"), quiet=True, keep_queryable=True)
    assert qh7_mcp.qh7_query(str(tmp_path / "t.qh7"), "SELEC id") == "error: query must start with SELECT"


@pytest.mark.timeout(60)
def test_server_ends_when_the_client_closes_its_stream(tmp_path):
    r = subprocess.run([sys.executable, "-m", "qh7_mcp"], input=b"", capture_output=True, cwd=tmp_path,
                       env=child_env(), timeout=60)
    assert r.returncode == 0, r.stderr


def serve_raw(tmp_path, busy):
    """Starts `python -m qh7_mcp` over raw stdio with a stand-in command line that outlives any
    test unless it is ended; with BUSY a tool call runs it. Returns the server and the file the
    stand-in writes its process id to (once it runs)."""
    root = tmp_path / "root"
    root.mkdir()
    (root / "qh7.py").write_text("import os, time\nopen('child.pid', 'w').write(str(os.getpid()))\ntime.sleep(300)\n")
    (tmp_path / "a.qh7").write_bytes(b"x")
    code = f"import sys, qh7_mcp\nqh7_mcp.ROOT = {str(root)!r}\nsys.argv = ['qh7_mcp']\nsys.exit(qh7_mcp._entry())"
    p = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, cwd=tmp_path, env=child_env())

    def send(msg):
        p.stdin.write((json.dumps(dict(msg, jsonrpc="2.0")) + "\n").encode())
        p.stdin.flush()
    send({"id": 1, "method": "initialize", "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                                      "clientInfo": {"name": "t", "version": "1"}}})
    assert b'"id":1' in p.stdout.readline()
    send({"method": "notifications/initialized"})
    pid_file = root / "child.pid"
    if busy:
        send({"id": 2, "method": "tools/call", "params": {"name": "qh7_info", "arguments": {"qh7_path": "a.qh7"}}})
        deadline = time.monotonic() + 60
        while not pid_file.exists() or not pid_file.read_text():
            assert time.monotonic() < deadline and p.poll() is None
            time.sleep(0.05)
    time.sleep(0.3)
    return p, pid_file


def gone(pid, within):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.05)
    return False


@pytest.mark.timeout(120)
@pytest.mark.parametrize("sig, status, line", [(signal.SIGINT, 130, "qh7_mcp: interrupted"),
                                               (signal.SIGTERM, 143, "qh7_mcp: terminated"),
                                               (signal.SIGKILL, -9, None)])
@pytest.mark.parametrize("busy", [False, True])
def test_a_signal_ends_the_server_and_its_tool_run_within_moments(tmp_path, sig, status, line, busy):
    p, pid_file = serve_raw(tmp_path, busy)
    try:
        started = time.monotonic()
        p.send_signal(sig)
        p.wait(15)
        took = time.monotonic() - started
        err = p.stderr.read().decode()
        assert p.returncode == status, err
        if line:
            assert err.splitlines()[-1:] == [line] and "Traceback" not in err and took < 5, (took, err)
        if busy:  # a server killed outright takes its run with it too
            assert gone(int(pid_file.read_text()), 5)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


# ---- the tools in-process -----------------------------------------------------------------------

@pytest.fixture
def recorded(monkeypatch):
    """Replaces `_run` with a recorder, so a tool's child command can be read without running it."""
    calls = []

    def fake(args, timeout=600, input=None):
        calls.append(list(args) + ([("stdin", input)] if input is not None else []))
        return "ran"
    monkeypatch.setattr(qh7_mcp, "_run", fake)
    return calls


@pytest.mark.parametrize("name, output, expected", [
    ("t.csv", "", "t.qh7"),
    ("log", "", "log.qh7"),
    ("t.csv", "sub/o.qh7", "sub/o.qh7"),
])
def test_compress_output_path_and_arguments(tmp_path, monkeypatch, recorded, name, output, expected):
    (tmp_path / "sub").mkdir()
    (tmp_path / name).write_text("x\n")
    monkeypatch.chdir(tmp_path)
    assert qh7_mcp.qh7_compress(name, output) == "ran"
    assert recorded == [["compress", "--", "auto", str(tmp_path / name), str(tmp_path / expected)]]


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(name=st.text(alphabet="a.", min_size=1, max_size=7).filter(lambda n: n not in (".", "..")))
def test_default_output_drops_the_extension_as_splitext_does(tmp_path, recorded, name):
    src = tmp_path / name
    src.write_text("x\n")
    recorded.clear()
    assert qh7_mcp.qh7_compress(str(src)) == "ran"
    assert recorded == [["compress", "--", "auto", str(src), os.path.splitext(str(src))[0] + ".qh7"]]
    src.unlink()


def test_dot_in_a_folder_name_starts_no_extension(tmp_path, recorded):
    (tmp_path / "v1.2").mkdir()
    src = tmp_path / "v1.2" / "data"
    src.write_text("x\n")
    qh7_mcp.qh7_compress(str(src))
    assert recorded[0][-1] == str(src) + ".qh7"


@pytest.mark.parametrize("domain, queryable, head", [
    # a queryable compress names the table's delimiter (here the comma)
    ("json", True, ["--delim", ",", "--keep-queryable", "--", "qcolumnar"]),
    ("--help", True, ["--delim", ",", "--keep-queryable", "--", "qcolumnar"]),
    ("--help", False, ["--", "--help"]), ("log", False, ["--", "log"]), ("", False, ["--", ""]),
])
def test_compress_domain_passed_after_the_end_of_options(tmp_path, recorded, domain, queryable, head):
    src = write_table(tmp_path / "t.csv", rows=2)
    qh7_mcp.qh7_compress(str(src), "", domain, queryable)
    assert recorded == [["compress", *head, str(src), str(tmp_path / "t.qh7")]]


@pytest.mark.parametrize("case", ["missing", "empty", "dangling link"])
def test_compress_refuses_an_input_that_is_no_regular_file(tmp_path, recorded, case):
    target = {"missing": tmp_path / "nope.csv", "empty": "", "dangling link": tmp_path / "link.csv"}[case]
    if case == "dangling link":
        target.symlink_to(tmp_path / "gone")
    assert qh7_mcp.qh7_compress(str(target)) == f"error: input not found: {target}"
    assert recorded == []


@pytest.mark.parametrize("link", [False, True])
def test_compress_of_a_folder_says_it_is_one(tmp_path, recorded, monkeypatch, link):
    folder = tmp_path / "d"
    folder.mkdir()
    (folder / "t.csv").write_text("a\n")
    target = folder
    if link:
        target = tmp_path / "to-d"
        target.symlink_to(folder)
    monkeypatch.chdir(tmp_path)
    answer = qh7_mcp.qh7_compress(target.name)
    assert answer == (f"error: input is a folder, not a file: {target} (qh7_compress compresses one file; "
                      "`qh7 migrate FOLDER OUT_FOLDER` compresses each file of a folder)")
    assert answer.failed and "\n" not in answer and recorded == []


@pytest.mark.parametrize("case", ["default output", "same text", "symlink", "hard link", "dot segment"])
def test_compress_refuses_an_output_naming_the_input(tmp_path, recorded, case):
    src = tmp_path / "t.qh7"
    src.write_bytes(b"archive")
    out = {"default output": "", "same text": str(src), "symlink": str(tmp_path / "l.qh7"),
           "hard link": str(tmp_path / "h.qh7"), "dot segment": str(tmp_path / "." / "t.qh7")}[case]
    if case == "symlink":
        os.symlink(src, out)
    if case == "hard link":
        os.link(src, out)
    answer = qh7_mcp.qh7_compress(str(src), out)
    assert answer == f"error: output path is the input file: {out or src}"
    assert recorded == [] and src.read_bytes() == b"archive"


@pytest.mark.parametrize("tool, args, child", [
    ("qh7_info", (), ["info"]),
    ("qh7_verify_integrity", (), ["integrity"]),
    # the SQL text goes on the child's standard input, "-" standing for it
    ("qh7_query", ("-1",), ["sql"]),
])
def test_archive_tools_check_the_path_then_run_their_subcommand(tmp_path, monkeypatch, recorded, tool, args, child):
    f = getattr(qh7_mcp, tool)
    assert f(str(tmp_path / "none.qh7"), *args) == f"error: file not found: {tmp_path / 'none.qh7'}"
    assert f(str(tmp_path), *args) == f"error: file not found: {tmp_path}"
    assert recorded == []
    (tmp_path / "-a.qh7").write_bytes(b"x")
    monkeypatch.chdir(tmp_path)
    assert f("-a.qh7", *args) == "ran"
    tail = ["-", ("stdin", args[0])] if args else []
    assert recorded == [child + ["--", str(tmp_path / "-a.qh7"), *tail]]


def test_real_refusals_of_the_command_line_become_the_answer(tmp_path):
    src = write_table(tmp_path / "t.csv", rows=5)
    usage = qh7_mcp.qh7_compress(str(src), "", "--help")
    assert usage.startswith("usage: qh7 compress") and "invalid choice: '--help'" in usage
    assert not (tmp_path / "t.qh7").exists()
    junk = tmp_path / "junk.qh7"
    junk.write_bytes(b"not an archive at all")
    assert qh7_mcp.qh7_info(str(junk)) == cli_answer("info", junk)
    assert "not an QH-7 file" in qh7_mcp.qh7_info(str(junk))


# ---- one run of the command line ----------------------------------------------------------------


def test_arguments_reach_the_child_unchanged_as_one_each(tmp_path, fake_cli):
    fake_cli("""
        import json, os, sys
        print(json.dumps(sys.argv[1:]))
        print(json.dumps(os.fsdecode(sys.stdin.buffer.read())))
    """)
    archive = tmp_path / "my 'arch\" ive.qh7"
    archive.write_bytes(b"x")
    sql = """SELECT c0, "c 1" WHERE c0 >= 1 AND c1 <= 'a b\n' AND c2 < 3 | > $HOME `x` -- ; \udcff é"""
    args, stdin = qh7_mcp.qh7_query(str(archive), sql).splitlines()
    assert json.loads(args) == ["sql", "--", str(archive), "-"] and json.loads(stdin) == sql


@pytest.mark.timeout(300)
def test_sql_longer_than_an_argument_may_be_is_answered(tmp_path):
    import qh7
    src = write_table(tmp_path / "t.csv", rows=3000)
    arc = tmp_path / "t.qh7"
    qh7.compress("qcolumnar", str(src), str(arc), quiet=True, keep_queryable=True)
    # 1 MiB of conditions: far past the 128 KiB one argument may hold
    sql = "SELECT id WHERE " + " AND ".join(["id BETWEEN 10 AND 12"] * 50000)
    assert len(sql) > 2 ** 20
    answer = qh7_mcp.qh7_query(str(arc), sql)
    assert not answer.failed and answer.splitlines()[:3] == ["10", "11", "12"]
    # and as the command line takes it: "-" reads the query from standard input
    r = subprocess.run([sys.executable, "-m", "qh7", "sql", str(arc), "-"], input=sql.encode(), capture_output=True,
                       timeout=120)
    assert r.returncode == 0 and r.stdout.decode().splitlines() == ["10", "11", "12"], r.stderr


@pytest.mark.parametrize("source, expected, failed", [
    ("pass", "(exit 0, no output)", False),
    ("import sys; sys.exit(5)", "(exit 5, no output)", True),
    ("import sys; sys.stdout.write('  \\n'); sys.stderr.write(' \\n\\t\\r\\n'); sys.exit(3)", "(exit 3, no output)", True),
    ("import sys; sys.stdout.write('out\\n'); sys.stderr.write('  \\n\\n')", "out", False),
    ("import sys; sys.stdout.write('\\n out\\n'); sys.stderr.write('err\\n')", "out\n\nerr", False),
    ("import sys; sys.stderr.write('only err\\n'); sys.exit(2)", "only err", True),
    ("import sys; sys.stdout.write('a\\r\\nb\\rc\\n')", "a\nb\nc", False),
    ("import sys; sys.stdout.buffer.write(b'bad \\xff byte')", "bad \\xff byte", False),
    ("import os; os.kill(os.getpid(), 9)", "(exit -9, no output)", True),
])
def test_answer_text_of_one_run(fake_cli, source, expected, failed):
    fake_cli(source)
    answer = qh7_mcp._run(["x"])
    assert answer == expected and isinstance(answer, str)
    assert answer.failed is failed


def test_both_streams_are_drained_while_the_child_writes(fake_cli):
    # More than a pipe holds on each stream, interleaved: a reader of one stream at a time stalls.
    fake_cli("""
        import sys
        for i in range(2000):
            sys.stdout.write('o' * 511 + '\\n'); sys.stderr.write('e' * 511 + '\\n')
    """)
    answer = qh7_mcp._run([], timeout=60)
    out, err = answer[:2000 * 512 - 1], answer[2000 * 512 + 1:]
    assert out == "\n".join(["o" * 511] * 2000) and err == "\n".join(["e" * 511] * 2000)


def test_child_outliving_its_time_is_killed_and_the_error_raised(tmp_path, fake_cli):
    pidfile = tmp_path / "pid"
    fake_cli(f"""
        import os, sys, time
        open({str(pidfile)!r}, "w").write(str(os.getpid()))
        print("started", flush=True)
        time.sleep(60)
    """)
    t0 = time.monotonic()
    with pytest.raises(subprocess.TimeoutExpired) as e:
        qh7_mcp._run(["slow"], timeout=3)
    assert time.monotonic() - t0 < 30
    assert e.value.timeout == 3 and e.value.cmd[-3:] == ["-m", "qh7", "slow"]
    assert e.value.output == b"started\n"
    with pytest.raises(ProcessLookupError):
        os.kill(int(pidfile.read_text()), 0)


def test_child_runs_in_root_with_its_own_standard_input(fake_cli):
    root = fake_cli("""
        import os, sys
        print(os.getcwd()); print(repr(sys.stdin.read()))
    """)
    assert qh7_mcp._run([]).splitlines() == [str(root), "''"]


def test_a_failing_run_still_reports_the_output_left_behind(tmp_path, fake_cli):
    fake_cli("import sys; print('boom', file=sys.stderr); sys.exit(4)")
    src = tmp_path / "t.csv"
    src.write_text("a\n")
    with open(tmp_path / "t.qh7", "wb") as f:
        f.truncate(1234567)
    (tmp_path / "d.qh7").mkdir()
    answer = qh7_mcp.qh7_compress(str(src))
    assert answer == f"boom\noutput: {tmp_path / 't.qh7'} (1,234,567 bytes)" and answer.failed
    # Only a file counts as output: a folder at the output path is no archive.
    assert qh7_mcp.qh7_compress(str(src), str(tmp_path / "d.qh7")) == "boom"


def test_an_interpreter_that_cannot_start_raises(tmp_path, monkeypatch, fake_cli):
    fake_cli("pass")
    monkeypatch.setattr(sys, "executable", str(tmp_path / "no-python"))
    with pytest.raises(FileNotFoundError):
        qh7_mcp._run([])
