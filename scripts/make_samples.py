"""Writes the embedded samples in samples/ (deterministic: the same bytes on every run).

    python scripts/make_samples.py [OUTDIR]

Three small files that show what the codecs are for: an sshd log with its message templates,
a sorted CSV table of sensor readings, and a JSON-lines event stream. All data is synthetic.
"""
import json
import random
import sys
from pathlib import Path

OUT = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[1] / "samples"

TEMPLATES = [
    ("E1", "Accepted password for <*> from <*> port <*> ssh2"),
    ("E2", "Connection closed by <*> [preauth]"),
    ("E3", "Failed password for <*> from <*> port <*> ssh2"),
    ("E4", "Failed password for invalid user <*> from <*> port <*> ssh2"),
    ("E5", "Invalid user <*> from <*>"),
    ("E6", "input_userauth_request: invalid user <*> [preauth]"),
    ("E7", "pam_unix(sshd:auth): check pass; user unknown"),
    ("E8", "pam_unix(sshd:auth): authentication failure; logname= uid=<*> euid=<*> tty=ssh ruser= rhost=<*>"),
    ("E9", "pam_unix(sshd:session): session opened for user <*> by (uid=<*>)"),
    ("E10", "pam_unix(sshd:session): session closed for user <*>"),
    ("E11", "Received disconnect from <*>: <*>: Bye Bye [preauth]"),
    ("E12", "reverse mapping checking getaddrinfo for <*> [<*>] failed - POSSIBLE BREAK-IN ATTEMPT!"),
]
USERS = ["admin", "test", "oracle", "guest", "postgres", "ubuntu", "git", "pi", "user", "support"]
HOSTS = ["gate", "edge01", "bastion"]
MONTHS = ["Jan", "Feb", "Mar"]


def ip(r):
    return f"{r.choice([58, 61, 103, 112, 173, 183, 187, 222])}.{r.randrange(256)}.{r.randrange(256)}.{r.randrange(1, 255)}"


def sshd_log(r, lines=1500):
    out = []
    t = 0
    pid = 20000
    while len(out) < lines:
        t += r.randrange(0, 40)
        pid += r.randrange(1, 30)
        day, sec = divmod(t, 86400)
        stamp = f"{MONTHS[day // 28 % 3]} {day % 28 + 1:2d} {sec // 3600:02d}:{sec // 60 % 60:02d}:{sec % 60:02d}"
        head = f"{stamp} {r.choice(HOSTS)} sshd[{pid}]: "
        a, u, port = ip(r), r.choice(USERS), r.randrange(1024, 65536)
        if r.random() < 0.15:
            out.append(head + f"Accepted password for {u} from {a} port {port} ssh2")
            out.append(head + f"pam_unix(sshd:session): session opened for user {u} by (uid=0)")
            out.append(head + f"pam_unix(sshd:session): session closed for user {u}")
            continue
        if r.random() < 0.2:
            out.append(head + f"reverse mapping checking getaddrinfo for host-{a.replace('.', '-')}.example.net [{a}] failed - POSSIBLE BREAK-IN ATTEMPT!")
        out.append(head + f"Invalid user {u} from {a}")
        out.append(head + f"input_userauth_request: invalid user {u} [preauth]")
        out.append(head + "pam_unix(sshd:auth): check pass; user unknown")
        out.append(head + f"pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= rhost={a}")
        for _ in range(r.randrange(1, 4)):
            out.append(head + f"Failed password for invalid user {u} from {a} port {port} ssh2")
        if r.random() < 0.5:
            out.append(head + f"Received disconnect from {a}: 11: Bye Bye [preauth]")
        else:
            out.append(head + f"Connection closed by {a} [preauth]")
    return "".join(line + "\n" for line in out[:lines])


def sensor_csv(r, rows=2500):
    sensors = [f"S{i:03d}" for i in range(24)]
    sites = ["north", "south", "east", "west", "roof", "basement"]
    out = ["ts,sensor,site,temp_c,humidity,pressure_hpa,status"]
    ts = 1767225600
    for _ in range(rows):
        ts += r.randrange(1, 20)
        s = r.randrange(len(sensors))
        temp = 18.0 + s * 0.25 + r.gauss(0, 1.5)
        status = "ok" if r.random() < 0.97 else r.choice(["warn", "fault"])
        out.append(f"{ts},{sensors[s]},{sites[s % len(sites)]},{temp:.2f},{r.randrange(20, 80)},"
                   f"{1013 + r.gauss(0, 4):.1f},{status}")
    return "\n".join(out) + "\n"


def events_jsonl(r, rows=600):
    kinds = ["push", "pull_request", "issue_comment", "watch", "fork", "release"]
    repos = [f"acme/{n}" for n in ("core", "web", "cli", "docs", "infra", "sdk", "api")]
    out = []
    ts = 1767225600
    for i in range(rows):
        ts += r.randrange(0, 30)
        repo = r.choice(repos)
        actor = f"dev{r.randrange(200)}"
        rec = {
            "id": 900000 + i,
            "type": r.choice(kinds),
            "ts": ts,
            "actor": {"login": actor, "url": f"https://api.example.com/users/{actor}"},
            "repo": {"name": repo, "url": f"https://api.example.com/repos/{repo}"},
            "size": r.randrange(0, 12),
            "public": r.random() < 0.9,
        }
        out.append(json.dumps(rec, separators=(",", ":")))
    return "\n".join(out) + "\n"


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / "sshd.log").write_text(sshd_log(random.Random(7)), encoding="ascii")
    (OUT / "sshd_templates.csv").write_text(
        "EventId,EventTemplate\n" + "".join(f"{i},{t}\n" for i, t in TEMPLATES), encoding="ascii")
    (OUT / "sensors.csv").write_text(sensor_csv(random.Random(11)), encoding="ascii")
    (OUT / "events.jsonl").write_text(events_jsonl(random.Random(13)), encoding="ascii")


if __name__ == "__main__":
    main()
