"""The qh7-cloud command (banner, Ctrl-C, start-up refusals) and real S3 clients against a
running service: the aws command line and curl's SigV4 signing."""
import hashlib
import json
import os
import signal
import socket
import subprocess
import sys

import pytest
import qh7_cloud
from cloud_fixtures import curl_env, keyed, request, sign, table_csv  # noqa: F401 (fixture)

CREDS = {"QH7_CLOUD_ACCESS_KEY": None, "QH7_CLOUD_SECRET_KEY": None, "QH7_CLOUD_TOKEN": None}


def _env(extra):
    env = {k: v for k, v in os.environ.items() if k not in CREDS}
    env.update(extra)
    return env


class Serving:
    """`python -m qh7_cloud serve ROOT --port 0 ...` as a child, stopped by pid in every case."""

    def __init__(self, root, args=(), env=None):
        self.p = subprocess.Popen([sys.executable, "-m", "qh7_cloud", "serve", str(root), "--port", "0", *args],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=_env(env or {}))

    def __enter__(self):
        self.banner = [self.p.stdout.readline() for _ in range(3)]
        assert self.banner[0].startswith("QH-7 cloud: "), self.p.stderr.read() if self.p.poll() is not None else self.banner
        self.url = self.banner[0].split(" at ", 1)[1].split(" ", 1)[0]
        return self

    def interrupt(self):
        self.p.send_signal(signal.SIGINT)
        out, err = self.p.communicate(timeout=30)
        return self.p.returncode, out, err

    def __exit__(self, *exc):
        if self.p.poll() is None:
            self.p.kill()
        self.p.communicate(timeout=30)


BANNERS = [
    ([], {}, "OFF (loopback only)", "OFF"),
    (["--sql-token", "t"], {}, "OFF (loopback only)", "bearer"),
    (["--access-key", "a", "--secret-key", "b"], {}, "SigV4", "OFF"),
    ([], {"QH7_CLOUD_ACCESS_KEY": "a", "QH7_CLOUD_SECRET_KEY": "b", "QH7_CLOUD_TOKEN": "t"}, "SigV4", "bearer"),
    (["--access-key", "", "--secret-key", ""], {"QH7_CLOUD_ACCESS_KEY": "a", "QH7_CLOUD_SECRET_KEY": "b"},
     "OFF (loopback only)", "OFF"),
]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("args,env,s3,sql", BANNERS)
def test_banner_and_interrupt(tmp_path, args, env, s3, sql):
    root = tmp_path / "store"
    with Serving(root, args, env) as s:
        port = int(s.url.rsplit(":", 1)[1])
        assert port > 0 and s.banner == [
            f"QH-7 cloud: bucket 'qh7' over {root} at http://127.0.0.1:{port} (S3 auth={s3}, SQL auth={sql})\n",
            "  PUT  s3://qh7/<key>   (writes land compressed+verified)\n",
            '  POST /sql  {"sql": "SELECT ... FROM <key> WHERE ... LIMIT ..."}\n',
        ]
        assert request(s.url, "GET", "/_qh7/stats")[0] == 200
        rc, out, err = s.interrupt()
    assert (rc, out) == (130, "\nstopped\n") and "Traceback" not in err
    with socket.socket() as probe:  # the port is free again
        probe.bind(("127.0.0.1", port))


@pytest.mark.timeout(120)
def test_puts_leave_the_service_output_quiet(tmp_path):
    # an upload's decoded check is the store's own work: no pipeline report lines on stdout
    from cloud_fixtures import s3_client

    with Serving(tmp_path / "store") as s:
        c = s3_client(s.url)
        for key, body in (("t.csv", table_csv(300)), ("b", bytes(range(256)) * 8), ("e", b"")):
            c.put_object(Bucket="qh7", Key=key, Body=body)
        rc, out, err = s.interrupt()
    assert (rc, out) == (130, "\nstopped\n"), err


@pytest.mark.timeout(120)
def test_command_line_key_overrides_environment(tmp_path):
    env = {"QH7_CLOUD_ACCESS_KEY": "envkey", "QH7_CLOUD_SECRET_KEY": "SK"}
    with Serving(tmp_path / "store", ["--access-key", "clikey"], env) as s:
        url = s.url + "/qh7/k"
        assert request(s.url, "PUT", "/qh7/k", b"x\n", sign("PUT", url, b"x\n", ak="clikey"))[0] == 200
        st, _h, body = request(s.url, "GET", "/qh7/k", None, sign("GET", url, ak="envkey"))
        assert st == 403 and b"unknown access key" in body
        assert s.interrupt()[0] == 130


@pytest.mark.timeout(120)
@pytest.mark.parametrize("args,env,message", [
    (["--access-key", "a"], {}, "access_key and secret_key must be set together"),
    (["--secret-key", "b"], {}, "access_key and secret_key must be set together"),
    ([], {"QH7_CLOUD_ACCESS_KEY": "a"}, "access_key and secret_key must be set together"),
    (["--host", "0.0.0.0", "--sql-token", "t"], {}, "refusing to bind non-loopback host without credentials"),
    (["--host", "127.0.0.2"], {}, "refusing to bind non-loopback host without credentials"),
])
def test_start_up_refusals(tmp_path, args, env, message):
    root = tmp_path / "store"
    out = subprocess.run([sys.executable, "-m", "qh7_cloud", "serve", str(root), "--port", "0", *args],
                         capture_output=True, text=True, timeout=60, env=_env(env))
    assert out.returncode == 1 and message in out.stderr and out.stdout == ""
    if "together" in message:
        assert not root.exists()  # refused before the store is made


@pytest.mark.timeout(120)
@pytest.mark.parametrize("value", ["0", "-1", " -512 "])
def test_a_put_limit_below_one_mib_is_refused_at_start(tmp_path, value):
    """A store that would refuse every upload does not start, from the command line or the library."""
    root = tmp_path / "store"
    env = _env({"QH7_CLOUD_MAX_PUT_MB": value})
    out = subprocess.run([sys.executable, "-m", "qh7_cloud", "serve", str(root), "--port", "0"],
                         capture_output=True, text=True, timeout=60, env=env)
    line = f"QH7_CLOUD_MAX_PUT_MB must be at least 1, not {value!r}"
    assert (out.returncode, out.stdout, out.stderr) == (2, "", f"qh7-cloud: error: ValueError: {line}\n")
    assert not root.exists()
    code = f"import qh7_cloud\ntry: qh7_cloud.CloudService({str(root)!r}).start()\nexcept ValueError as e: print(e)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert out.stdout == line + "\n"


def test_missing_subcommand_is_an_argument_error():
    out = subprocess.run([sys.executable, "-m", "qh7_cloud"], capture_output=True, text=True, timeout=60)
    assert out.returncode == 2 and "usage: qh7-cloud" in out.stderr




def aws(tmp_path, url, *args, check=True):
    cfg = tmp_path / "aws.cfg"
    cfg.write_text("[default]\nregion = us-east-1\ns3 =\n    addressing_style = path\n")
    env = _env({"AWS_ACCESS_KEY_ID": "AK", "AWS_SECRET_ACCESS_KEY": "SK", "AWS_CONFIG_FILE": str(cfg),
                "AWS_SHARED_CREDENTIALS_FILE": str(tmp_path / "none"), "AWS_EC2_METADATA_DISABLED": "true",
                "AWS_MAX_ATTEMPTS": "1"})
    exe = os.path.join(os.path.dirname(sys.executable), "aws")
    out = subprocess.run([exe, "s3api", *args, "--endpoint-url", url, "--output", "json"],
                         capture_output=True, text=True, timeout=120, env=env)
    if check:
        assert out.returncode == 0, out.stderr
    return out


@pytest.mark.timeout(300)
def test_aws_command_line_round_trip(keyed, tmp_path):
    sv, url = keyed
    src = tmp_path / "t.csv"
    data = table_csv(2000)
    src.write_bytes(data)
    tag = '"' + hashlib.md5(data).hexdigest() + '"'
    put = json.loads(aws(tmp_path, url, "put-object", "--bucket", "qh7", "--key", "d/t.csv", "--body", str(src),
                         "--content-type", "text/csv").stdout)
    assert put["ETag"] == tag
    got = json.loads(aws(tmp_path, url, "get-object", "--bucket", "qh7", "--key", "d/t.csv", str(tmp_path / "back")).stdout)
    assert (tmp_path / "back").read_bytes() == data and got["ETag"] == tag and got["ContentType"] == "text/csv"
    part = json.loads(aws(tmp_path, url, "get-object", "--bucket", "qh7", "--key", "d/t.csv", "--range", "bytes=-10",
                          str(tmp_path / "part")).stdout)
    assert (tmp_path / "part").read_bytes() == data[-10:] and part["ContentRange"] == f"bytes {len(data) - 10}-{len(data) - 1}/{len(data)}"
    sv.store.put("other", b"o\n")
    listing = json.loads(aws(tmp_path, url, "list-objects-v2", "--bucket", "qh7", "--prefix", "d/").stdout)
    assert [(o["Key"], o["Size"], o["ETag"]) for o in listing["Contents"]] == [("d/t.csv", len(data), tag)]
    aws(tmp_path, url, "delete-object", "--bucket", "qh7", "--key", "d/t.csv")
    gone = aws(tmp_path, url, "get-object", "--bucket", "qh7", "--key", "d/t.csv", str(tmp_path / "x"), check=False)
    assert gone.returncode != 0 and "NoSuchKey" in gone.stderr
    assert sv.store.list_keys() == ["other"]


EMPTY = hashlib.sha256(b"").hexdigest()


def curl(url, *args):
    out = subprocess.run(["curl", "-sS", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user", "AK:SK",
                          "-o", "-", "-w", "\n%{http_code}", *args, url], capture_output=True, timeout=300,
                         env=curl_env())
    body, _, code = out.stdout.rpartition(b"\n")
    return int(code), body


@pytest.mark.timeout(900)
def test_curl_sigv4_round_trip(keyed, tmp_path):
    sv, url = keyed
    src = tmp_path / "big.csv"
    data = table_csv(120000)  # over 1 MiB: curl asks for "100 Continue" first
    src.write_bytes(data)
    digest = hashlib.sha256(data).hexdigest()
    # curl signs the hash it is given in x-amz-content-sha256 (S3 requires the header)
    assert curl(url + "/qh7/big.csv", "-T", str(src), "-H", f"x-amz-content-sha256: {digest}")[0] == 200
    assert curl(url + "/qh7/big.csv", "-H", f"x-amz-content-sha256: {EMPTY}") == (200, data)
    assert curl(url + "/qh7/big.csv", "-r", "5-14", "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD") == (206, data[5:15])
    code, body = curl(url + "/qh7/bad.csv", "-T", str(src), "-H", f"x-amz-content-sha256: {EMPTY}")
    assert code == 403 and b"payload hash mismatch" in body and sv.store.list_keys() == ["big.csv"]
    assert curl(url + "/qh7/big.csv", "-X", "DELETE", "-H", f"x-amz-content-sha256: {EMPTY}")[0] == 204
    assert sv.store.list_keys() == []


def _cpu_s(pid):
    """CPU-seconds of a process and of every process under it: what each has spent and what the
    children it waited for spent. The service's encoder children count from the moment they run,
    so that a child killed after the signal and reaped by the service is not counted again as the
    service's own work after it."""
    stats = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            stats[int(name)] = (int(fields[1]), sum(int(x) for x in fields[11:15]))
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        total += stats.get(p, (0, 0))[1]
        todo += [c for c, (parent, _) in stats.items() if parent == p]
    return total / os.sysconf("SC_CLK_TCK")


@pytest.mark.timeout(300)
@pytest.mark.parametrize("sig,status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_a_signal_stops_the_work_running_in_the_service_within_a_second(tmp_path, sig, status):
    """A copy under way (a large object's encode) ends with the service, nothing of it stored."""
    import threading
    import time

    root = tmp_path / "store"
    rows = "".join(f"{i},{(i * 7919) % 100003},n{i % 977}\n" for i in range(400000))
    data = ("a,b,name\n" + rows).encode()
    with Serving(root) as s:
        assert request(s.url, "PUT", "/qh7/src.csv", body=data, headers={"Host": "127.0.0.1"})[0] == 200
        done = []
        copy = threading.Thread(target=lambda: done.append(request(
            s.url, "PUT", "/qh7/dst.csv", headers={"Host": "127.0.0.1", "x-amz-copy-source": "qh7/src.csv"})))
        copy.start()
        time.sleep(1.0)  # the copy's encode is under way
        cpu, t0 = _cpu_s(s.p.pid), time.monotonic()
        s.p.send_signal(sig)
        _pid, st, usage = os.wait4(s.p.pid, 0)
        wall, after = time.monotonic() - t0, usage.ru_utime + usage.ru_stime - cpu
        s.p.returncode = os.waitstatus_to_exitcode(st)
        out, err = s.p.stdout.read(), s.p.stderr.read()
        copy.join(60)
    assert s.p.returncode == status and out.endswith("\nstopped\n") and err == ""
    assert wall < 2 and after < 1.5, (wall, after)
    assert not (root / "dst.csv.qh7").exists()  # the copy was cut short, nothing of it stored
