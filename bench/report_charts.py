#!/usr/bin/env python3
"""Turns the raw outputs of one bench/report run into bench/results/<date>.md and its
SVG charts (drawn by gnuplot). Reads what it finds: a benchmark that failed or was left
out is said so in the results file, never guessed.

  report_charts.py RAW_DIR RESULTS_DIR DATE

RAW_DIR holds front.tsv (bench/front/run.sh's FRONT_TSV), auth.json and service.json
(Google Benchmark's JSON out), lookups.tsv (bench/quiz_store/run.sh's QUIZ_BENCH_TSV),
load.log (bench/load/run.sh's output) and machine.txt (KEY=VALUE lines from bench/report).
"""
import json
import os
import re
import subprocess
import sys


def read_lines(path):
    try:
        with open(path) as f:
            return [line.rstrip("\n") for line in f if line.strip()]
    except OSError:
        return []


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f).get("benchmarks", [])
    except (OSError, ValueError):
        return []


def machine(raw):
    m = {}
    for line in read_lines(os.path.join(raw, "machine.txt")):
        key, _, value = line.partition("=")
        m[key] = value
    return m


def front(raw):
    """{case: [(cores, service, peer, service_cpu, peer_cpu, floor)]}, rss: [(...)]."""
    cases = {}
    for line in read_lines(os.path.join(raw, "front.tsv")):
        f = line.split("\t")
        try:
            cases.setdefault(f[0], []).append(tuple(float(x) for x in f[1:]))
        except ValueError:
            continue
    return cases


def lookups(raw):
    sides = {}
    for line in read_lines(os.path.join(raw, "lookups.tsv")):
        f = line.split("\t")
        if len(f) == 3:
            sides[f[0]] = (float(f[1]), float(f[2]))
    return sides


def uploads(raw):
    """[(bytes, clients, service MiB/s, direct MiB/s, ratio)] and the 64 x 60 MiB peak."""
    cells, peak = [], None
    for b in read_json(os.path.join(raw, "service.json")):
        name = b.get("name", "")
        m = re.match(r"BM_ImagesServiceVsDirect/bytes:(\d+)/clients:(\d+)", name)
        if m and "service_MiB/s" in b:
            cells.append((int(m.group(1)), int(m.group(2)), b["service_MiB/s"],
                          b["direct_MiB/s"], b.get("median_ratio", b.get("ratio", 0))))
        if name.startswith("BM_PeakRss_64x60MiB") and "peak_rss_MiB" in b:
            peak = (b["peak_rss_MiB"], b.get("peer_peak_rss_MiB"), b.get("limit_MiB"))
    return cells, peak


def auth(raw):
    us = {}
    for b in read_json(os.path.join(raw, "auth.json")):
        name = b.get("name", "").split("/")[0]
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}.get(b.get("time_unit", "ns"), 1.0)
        us[name] = (b.get("real_time", 0) * scale, b.get("cpu_time", 0) * scale)
    return us


def load(raw):
    text = "\n".join(read_lines(os.path.join(raw, "load.log")))
    out = {}
    m = re.search(r"service: peak RSS (\d+) MiB.*?idle RSS (\d+) MiB after the warm-up, "
                  r"(\d+) MiB after the run", text)
    if m:
        out["peak"], out["idle_warm"], out["idle_after"] = (int(x) for x in m.groups())
    m = re.search(r"malloc_trim\(0\) returned the allocator's free memory: (\d+) MiB after "
                  r"the warm-up, (\d+) MiB after the run", text)
    if m:
        out["trimmed_warm"], out["trimmed_after"] = (int(x) for x in m.groups())
    m = re.search(r"objects answered 200: (\d+)", text)
    if m:
        out["objects"] = int(m.group(1))
    out["passed"] = "load: all checks passed" in text
    return out


def size_name(n):
    return f"{n >> 20} MiB" if n >= 1 << 20 else f"{n >> 10} KiB"


class Charts:
    def __init__(self, results, date, m):
        self.dir = results
        self.date = date
        self.footer = (f"{m.get('cpu', '?')}, {m.get('cores', '?')} cores; load average "
                       f"{m.get('load_before', '?')} before, {m.get('load_after', '?')} after "
                       f"(machine shared); {date}, {m.get('commit', '?')}"
                       f"{', quick' if m.get('quick') == '1' else ''}")
        self.made = []

    def draw(self, name, title, ylabel, columns, rows, line=None, line_title=None):
        """A clustered bar chart: `rows` are (label, value per column); y from zero."""
        path = os.path.join(self.dir, f"{self.date}-{name}.svg")
        data = "\n".join(f'"{label}" ' + " ".join(f"{v:.4g}" if v is not None else "NaN"
                                                  for v in values)
                         for label, values in rows)
        plots = ", ".join(f'$data using {i + 2}:xtic(1) title "{c}"'
                          for i, c in enumerate(columns))
        if line is not None:
            plots += f', {line} with lines dt 2 lw 2 lc rgb "black" title "{line_title}"'
        script = f"""
set terminal svg size 900,480 dynamic font "DejaVu Sans,12"
set output "{path}"
set title "{title}"
set ylabel "{ylabel}"
set yrange [0:*]
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set key top left
set xtics nomirror {'rotate by -30 left' if len(rows) > 6 else ''}
set bmargin {9 if len(rows) > 6 else 6}
set label 1 "{self.footer}" at screen 0.01, screen 0.03 font ",9"
$data << EOD
{data}
EOD
plot {plots}
"""
        result = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
        if result.returncode != 0:
            sys.stderr.write(f"report: gnuplot failed for {name}: {result.stderr}\n")
            return None
        self.made.append(os.path.basename(path))
        return os.path.basename(path)


def table(head, rows):
    out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(out)


def main():
    raw, results, date = sys.argv[1:4]
    m = machine(raw)
    charts = Charts(results, date, m)
    md = [f"# Benchmark results, {date}", "",
          f"Machine: {m.get('cpu', '?')}, {m.get('cores', '?')} cores, "
          f"{m.get('memory', '?')} memory; shared with other work: load average "
          f"{m.get('load_before', '?')} before the run, {m.get('load_after', '?')} after. "
          f"Commit {m.get('commit', '?')}. "
          f"{'Quick form (`bench/report --quick`): fewer and shorter rounds.' if m.get('quick') == '1' else 'Full form (`bench/report`).'}",
          "", "Every peer ran in the same run, alternating with the service. Ratio: ours / "
          "the peer's, higher is better, 1.0 is parity.", ""]
    ratios = []

    fr = front(raw)
    for case, title in (("401", "PUT without Authorization (401): service vs nginx"),
                        ("auth", "Valid RS256 token, unknown route (404): service vs nginx")):
        rows = sorted(fr.get(case, []))
        md += [f"## {title}", ""]
        if not rows:
            md += ["Not measured (bench/front/run.sh failed or was left out).", ""]
            continue
        head = ["cores", "service req/s", "nginx req/s", "ratio", "service CPU µs/req",
                "nginx CPU µs/req"]
        body = []
        for r in rows:
            cells = [int(r[0]), f"{r[1]:.0f}", f"{r[2]:.0f}", f"{r[1] / r[2]:.2f}", r[3], r[4]]
            if case == "auth" and len(r) > 5:
                cells += [r[5], f"{r[5] / r[3]:.2f}"]
                ratios.append((f"token {int(r[0])}c vs floor", r[5] / r[3]))
            body.append(cells)
            if case == "401":
                ratios.append((f"401 {int(r[0])}c vs nginx", r[1] / r[2]))
        if case == "auth":
            head += ["floor CPU µs/req", "floor / service CPU"]
        md += [table(head, body), ""]
        chart = charts.draw(f"front-{case}", f"{title}: requests per second by cores",
                            "requests per second", ["quiz-assets", "nginx"],
                            [(f"{int(r[0])} cores", (r[1], r[2])) for r in rows])
        if chart:
            md += [f"![{title}]({chart})", ""]

    au = auth(raw)
    md += ["## Token check (bench/auth, one thread)", ""]
    if au:
        md += [table(["case", "real µs", "CPU µs"],
                     [(k, f"{v[0]:.1f}", f"{v[1]:.1f}") for k, v in sorted(au.items())]), ""]
    else:
        md += ["Not measured.", ""]

    lk = lookups(raw)
    md += ["## Quiz lookups: quiz store vs pgbench -M prepared (32 callers)", ""]
    if "pgbench" in lk and "quiz store" in lk:
        p, q = lk["pgbench"], lk["quiz store"]
        md += [table(["side", "lookups/s", "CPU µs/lookup"],
                     [("quiz store", f"{q[0]:.0f}", q[1]), ("pgbench", f"{p[0]:.0f}", p[1]),
                      ("ratio", f"{q[0] / p[0]:.2f}", f"{q[1] / p[1]:.2f}")]), ""]
        ratios.append(("lookups vs pgbench", q[0] / p[0]))
    else:
        md += ["Not measured.", ""]

    cells, peak = uploads(raw)
    md += ["## Image uploads: service vs direct PUTs of the same bytes (test store)", ""]
    if cells:
        cells.sort()
        md += [table(["size", "clients", "service MiB/s", "direct MiB/s", "ratio (median rounds)"],
                     [(size_name(b), c, f"{s:.1f}", f"{d:.1f}", f"{r:.2f}")
                      for b, c, s, d, r in cells]), ""]
        for b, c, _, _, r in cells:
            ratios.append((f"upload {size_name(b)} x{c}", r))
        for clients in sorted({c for _, c, _, _, _ in cells}):
            chart = charts.draw(f"uploads-x{clients}",
                                f"Image uploads, {clients} client(s): MiB/s by size",
                                "MiB/s", ["quiz-assets", "direct PUT"],
                                [(size_name(b), (s, d)) for b, c, s, d, _ in cells
                                 if c == clients])
            if chart:
                md += [f"![uploads x{clients}]({chart})", ""]
    else:
        md += ["Not measured.", ""]

    md += ["## Peak memory, 64 clients each uploading a 60 MiB image", ""]
    mem_rows = []
    if peak:
        mem_rows.append(("bench/service", (peak[0], peak[1], peak[2])))
    for r in fr.get("rss", []):
        mem_rows.append(("bench/front", (r[4], None, peak[2] if peak else None)))
    if mem_rows:
        md += [table(["measured by", "peak RSS MiB", "peer peak MiB", "limit MiB"],
                     [(k, *(f"{x:.0f}" if x is not None else "-" for x in v))
                      for k, v in mem_rows]), ""]
        limit = peak[2] if peak and peak[2] else None
        chart = charts.draw("peak-64x60", "Peak RSS, 64 x 60 MiB uploads at once", "MiB",
                            ["quiz-assets peak RSS"], [(k, (v[0],)) for k, v in mem_rows],
                            line=limit, line_title="form budget + allowance")
        if chart:
            md += [f"![peak memory]({chart})", ""]
    else:
        md += ["Not measured.", ""]

    ld = load(raw)
    md += [f"## The load run's memory (bench/load/run.sh {m.get('load_seconds', '?')} s3rver)", ""]
    if "peak" in ld:
        md += [table(["peak RSS MiB", "idle after warm-up MiB", "idle a minute after the run MiB",
                      "same, after malloc_trim(0) MiB", "objects read back", "checks"],
                     [(ld["peak"], ld["idle_warm"], ld["idle_after"],
                       ld.get("trimmed_after", "-"), ld.get("objects", "-"),
                       "passed" if ld["passed"] else "FAILED")]),
               "", "Targets: peak within the form budget + 128 MiB (384 MiB), idle raw at "
               "most 64 MiB.", ""]
        chart = charts.draw("load-memory", "The load run: service RSS", "MiB",
                            ["quiz-assets", "target"],
                            [("peak", (ld["peak"], 384)),
                             ("idle, a minute after", (ld["idle_after"], 64))])
        if chart:
            md += [f"![load memory]({chart})", ""]
    else:
        md += ["Not measured.", ""]

    if ratios:
        chart = charts.draw("ratios", "Ratio to the peer per cell (1.0 = the peer)",
                            "ours / peer", ["ratio"], [(k, (v,)) for k, v in ratios],
                            line=1.0, line_title="the peer")
        if chart:
            md[6:6] = ["## Ratio to the peer, every cell", "", f"![ratios]({chart})", ""]
    with open(os.path.join(results, f"{date}.md"), "w") as f:
        f.write("\n".join(md) + "\n")
    # The overview first: the README shows the charts in this order.
    made = sorted(charts.made, key=lambda name: not name.endswith("-ratios.svg"))
    print("\n".join(made))


if __name__ == "__main__":
    main()
