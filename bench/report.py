#!/usr/bin/env python3
"""Turns qv_bench's JSON output and qv_bench_callgrind's dumps into one
markdown table of every ratio, with its goal and whether the run met it.

    report.py --bench BENCH.json --callgrind DIR [--apart APART.json] [--ping PING.log] [--rss RSS.log] ...

Each benchmark measures the library and its baselines in alternating blocks
and reports both rates (each from its median block), their ratio and, for the
upload, the bound that reading and summing the file set; the table shows the
medians over the repetitions. --apart adds the video and round trip figures of a second run with
the endpoint's reader on a CPU of its own. Instruction
counts come from the callgrind dumps (see bench/callgrind_driver.cpp).
"""

import argparse
import glob
import json
import os
import platform
import subprocess
import sys


def load_bench(path):
    """{run_name: {field: value}}, the median aggregate where there are
    repetitions, and {run_name: [individual runs]}."""
    with open(path) as f:
        data = json.load(f)
    context = data.get("context", {})
    medians, runs = {}, {}
    for b in data["benchmarks"]:
        name = b["run_name"]
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[name] = b
        else:
            runs.setdefault(name, []).append(b)
    for name, rs in runs.items():
        medians.setdefault(name, rs[0])
    return medians, runs, context


def load_callgrind(directory):
    """{dump name: (thread, instructions)} from callgrind's files."""
    phases = {}
    for path in glob.glob(os.path.join(directory, "*")):
        thread, trigger, total = None, None, None
        with open(path, errors="replace") as f:
            for line in f:
                if line.startswith("thread:"):
                    thread = int(line.split(":", 1)[1])
                elif line.startswith("desc: Trigger: Client Request:"):
                    trigger = line.split(":", 3)[3].strip()
                elif line.startswith("summary:") or line.startswith("totals:"):
                    total = int(line.split(":", 1)[1].split()[0])
                elif line.startswith("fn=") or line.startswith("ob="):
                    break  # past the header
        if trigger and total is not None and trigger != "main":
            phases[trigger] = (thread, total)
    return phases


def load_pings(path):
    """Wall times of the qvctl ping runs and the answer times qvctl printed,
    both in seconds, from the log of scripts/bench.sh's ping loop."""
    walls, answers = [], []
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith("=== wall_ns "):
                walls.append(int(line.split()[2]) / 1e9)
            elif line.startswith("ping: answered in "):
                answers.append(float(line.split()[3]) / 1e3)
    return walls, answers


def load_marked(path):
    """The "=== name value" lines of a log, as {name: value}."""
    values = {}
    with open(path, errors="replace") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[0] == "===":
                values[parts[1]] = float(parts[2])
    return values


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def cpuinfo_field(name):
    """The first value of a field of /proc/cpuinfo, or None."""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.split(":", 1)[0].strip() == name:
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return None


def detect_virt(option):
    """systemd-detect-virt's answer for --vm or --container, or None for none
    or when it cannot tell."""
    try:
        r = subprocess.run(["systemd-detect-virt", option], capture_output=True, text=True,
                           timeout=5)
    except (OSError, subprocess.SubprocessError):
        return None
    answer = r.stdout.strip()
    return answer if r.returncode == 0 and answer and answer != "none" else None


def machine_kind():
    """A virtual machine (with its hypervisor) or a physical one, and the
    container the run is in, if any: a virtual CPU's wake-ups cost several
    times a physical one's."""
    vm = detect_virt("--vm")
    if vm:
        kind = f"{vm.upper() if vm in ('kvm', 'qemu', 'xen') else vm} virtual machine"
    elif "hypervisor" in (cpuinfo_field("flags") or "").split():
        kind = "virtual machine"
    else:
        kind = "physical machine"
    container = detect_virt("--container")
    return f"{kind}, in a {container} container" if container else kind


def machine():
    model = cpuinfo_field("model name") or "unknown CPU"
    cpus = os.sched_getaffinity(0)
    total = os.cpu_count() or len(cpus)
    count = f"{len(cpus)} CPUs" if len(cpus) == total else f"{len(cpus)} of {total} CPUs"
    return (f"{model}, {machine_kind()}, {count} ({cpu_list(cpus)}), "
            f"{platform.system()} {platform.release()}")


def cpu_list(cpus):
    """The CPUs the run may use (its affinity mask): 0,1 or 0-3,6."""
    runs = []
    for cpu in sorted(cpus):
        if runs and runs[-1][-1] == cpu - 1:
            runs[-1].append(cpu)
        else:
            runs.append([cpu])
    return ",".join(f"{r[0]}-{r[-1]}" if len(r) > 2 else ",".join(map(str, r)) for r in runs)


def video_row(t, b, where):
    t.add(f"614400-byte video frames to the callback{where}", f"{b['lib_fps']:.0f} frames/s",
          f"raw {b['raw_fps']:.0f} frames/s", f"{b['ratio']:.3f}", "≥ 0.950 ²",
          b["ratio"] >= 0.95)


class Table:
    def __init__(self):
        self.rows = []
        self.misses = []

    def add(self, figure, library, baseline, ratio, goal, ok, note=""):
        result = "info" if ok is None else ("pass" if ok else "**miss**")
        if ok is False:
            self.misses.append(figure)
        self.rows.append((figure, library, baseline, ratio, goal, result + note))

    def print(self, out):
        head = ("figure", "library", "baseline (same run)", "ratio", "goal", "result")
        out.write("| " + " | ".join(head) + " |\n")
        out.write("|" + "|".join("---" for _ in head) + "|\n")
        for row in self.rows:
            out.write("| " + " | ".join(row) + " |\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True)
    ap.add_argument("--callgrind", required=True)
    ap.add_argument("--apart", help="qv_bench's JSON output of the video and round trip "
                    "figures with the endpoint's reader on a CPU of its own")
    ap.add_argument("--load", help="the load on the other CPUs while qv_bench ran, as the "
                    "header names it")
    ap.add_argument("--ping", help="the log of the qvctl ping runs inside one qv-sim")
    ap.add_argument("--python", help="bench/python_bench.py's output inside one qv-sim")
    ap.add_argument("--serve", help="bench/serve_bench.py's JSON output")
    ap.add_argument("--rss", help="bench/rss_probe's figures inside one qv-sim")
    ap.add_argument("--vm", help="usb_video_bench's JSON output from the x86_64 VM rig")
    ap.add_argument("--vm-name", default="x86_64 VM", help="the VM, as the table names it")
    ap.add_argument("--vm-armhf", help="usb_video_bench's JSON output from the armhf VM rig")
    ap.add_argument("--vm-armhf-name", default="armhf VM",
                    help="the armhf VM, as the table names it")
    args = ap.parse_args()

    med, runs, context = load_bench(args.bench)
    apart, apart_context = {}, {}
    if args.apart:
        apart, _, apart_context = load_bench(args.apart)
        for name in ("BM_video_frames", "BM_roundtrip"):
            if name + "/manual_time" not in apart:
                sys.exit(f"report: no result for {name} in {args.apart}")

    def get(name):
        key = name + "/manual_time"
        if key not in med:
            sys.exit(f"report: no result for {name} in {args.bench}")
        return med[key]

    t = Table()

    # The raw side reads each payload straight into the caller's buffer: a
    # library that does the same, without a copy through its receive buffer,
    # reaches 0.9 of it.
    b = get("BM_response_2MiB")
    t.add("2 MiB response copied into the record", f"{b['lib_GBps']:.2f} GB/s",
          f"raw {b['raw_GBps']:.2f} GB/s; memcpy {b['memcpy_GBps']:.2f} GB/s",
          f"{b['ratio']:.3f}", "≥ 0.900", b["ratio"] >= 0.9)

    b = get("BM_indication_2MiB")
    t.add("2 MiB indications, zero-copy", f"{b['lib_GBps']:.2f} GB/s",
          f"raw {b['raw_GBps']:.2f} GB/s", f"{b['ratio']:.3f}", "≥ 0.900", b["ratio"] >= 0.9)

    b = get("BM_roundtrip")
    t.add("16-byte request round trip", f"{b['lib_us']:.1f} µs",
          f"raw ping-pong {b['raw_us']:.1f} µs", f"{b['ratio']:.3f}", "≤ 1.200",
          b["ratio"] <= 1.2)

    counted = ["BM_roundtrip", "BM_response_2MiB", "BM_indication_2MiB", "BM_video_frames"]
    allocs = max(r.get("allocs_per_packet", 0.0)
                 for name in counted for r in runs.get(name + "/manual_time", []))
    t.add("allocations per packet, steady state", f"{allocs:g}",
          "malloc hook; requests, responses, indications, video frames", f"{allocs:g}", "= 0",
          allocs == 0)

    b = get("BM_frame_8MiB")
    t.add("8 MiB frame fetch (4 packets)", f"{b['lib_GBps']:.2f} GB/s",
          f"raw {b['raw_GBps']:.2f} GB/s; memcpy {b['memcpy_GBps']:.2f} GB/s",
          f"{b['ratio']:.3f}", "≥ 0.900", b["ratio"] >= 0.9)

    b = get("BM_upload_64MiB")
    t.add("64 MiB upload, checksum included", f"{b['lib_GBps']:.2f} GB/s",
          f"bound {b['bound_GBps']:.2f} GB/s: raw {b['raw_GBps']:.2f} GB/s, "
          f"file read {b['read_GBps']:.2f} GB/s, checksum {b['checksum_GBps']:.2f} GB/s",
          f"{b['of_bound']:.3f}", "≥ 0.900 of the bound ¹", b["of_bound"] >= 0.9)

    b = get("BM_checksum_vs_memcpy")
    t.add("calculate_checksum ÷ memcpy", f"{b['checksum_GBps']:.2f} GB/s",
          f"memcpy {b['memcpy_GBps']:.2f} GB/s", f"{b['ratio']:.3f}", "none set", None)

    video_row(t, get("BM_video_frames"), "")
    if apart:
        video_row(t, apart["BM_video_frames/manual_time"], ", reader on a CPU of its own")
        b = apart["BM_roundtrip/manual_time"]
        t.add("16-byte request round trip, reader on a CPU of its own ⁷", f"{b['lib_us']:.1f} µs",
              f"raw ping-pong {b['raw_us']:.1f} µs", f"{b['ratio']:.3f}", "none set", None)

    if args.ping:
        walls, answers = load_pings(args.ping)
        if not walls or len(answers) != len(walls):
            sys.exit(f"report: no complete qvctl ping runs in {args.ping}")
        wall = median(walls)
        t.add(f"qvctl ping, connect to exit, inside one qv-sim ({len(walls)} runs) ⁴",
              f"{wall:.3f} s", f"module's answer {1e3 * median(answers):.2f} ms", "–",
              "< 0.2 s", wall < 0.2)

    if args.python:
        py = load_marked(args.python)
        need = ["py_video_fps", "c_video_fps", "py_get_frame_GBps", "c_get_frame_GBps"]
        if any(n not in py for n in need):
            sys.exit(f"report: incomplete Python figures in {args.python}")
        ratio = py["py_video_fps"] / py["c_video_fps"]
        t.add("Python frames(), 614400-byte frames, stand-in at 1000 frames/s ⁵",
              f"{py['py_video_fps']:.0f} frames/s", f"C callback {py['c_video_fps']:.0f} frames/s",
              f"{ratio:.3f}", "≥ 0.900", ratio >= 0.9)
        ratio = py["py_get_frame_GBps"] / py["c_get_frame_GBps"]
        t.add("Python get_frame(), 8 MiB ⁵", f"{py['py_get_frame_GBps']:.3f} GB/s",
              f"C qv_get_frame {py['c_get_frame_GBps']:.3f} GB/s", f"{ratio:.3f}", "≥ 0.900",
              ratio >= 0.9)

    if args.serve:
        with open(args.serve) as f:
            sv = json.load(f)
        t.add("qvctl serve: MJPEG parts received, 640 × 480 at 30 fps (one HTTP client)",
              f"{sv['parts_per_s']:.1f} parts/s", f"stand-in {sv['frames_per_s']:.1f} frames/s",
              f"{sv['parts_per_s'] / max(sv['frames_per_s'], 1e-9):.3f}", "none set", None)
        t.add("qvctl serve: CPU time per frame (reader, TurboJPEG encoding, HTTP)",
              f"{sv['cpu_ms_per_frame']:.2f} ms", f"{100 * sv['cpu_share']:.1f} % of a CPU",
              "–", "none set", None)

    if args.rss:
        rss = load_marked(args.rss)
        need = ["rss_before_init_kib", "rss_idle_kib", "rss_streaming_kib", "hwm_streaming_kib",
                "rss_after_uninit_kib", "stream_fps", "stream_frame_bytes"]
        if any(n not in rss for n in need):
            sys.exit(f"report: incomplete memory figures in {args.rss}")
        before, idle = rss["rss_before_init_kib"], rss["rss_idle_kib"]
        streaming = rss["rss_streaming_kib"]
        t.add("resident memory (VmRSS), connected and idle ⁸",
              f"{idle:.0f} KiB (+{idle - before:.0f} KiB)", f"before qv_init {before:.0f} KiB",
              "–", "none set", None)
        t.add(f"resident memory (VmRSS), streaming 1920 × 1080 YUYV "
              f"({rss['stream_frame_bytes']:.0f}-byte frames, gathered) ⁸",
              f"{streaming:.0f} KiB (+{streaming - idle:.0f} KiB over idle)",
              f"peak (VmHWM) {rss['hwm_streaming_kib']:.0f} KiB; "
              f"{rss['stream_fps']:.1f} frames/s", "–", "none set", None)
        t.add("resident memory (VmRSS) after qv_uninit, following that stream ⁸",
              f"{rss['rss_after_uninit_kib']:.0f} KiB", f"streaming {streaming:.0f} KiB",
              "–", "none set", None)

    def vm_result(path):
        vmed, _, _ = load_bench(path)
        b = vmed.get("BM_UsbVideoThroughGadget/iterations:1")
        if b is None:
            sys.exit(f"report: no result for BM_UsbVideoThroughGadget in {path}")
        return b

    def add_cpu_per_mb(b, vm_name, goal):
        memory = "device memory" if b["lib_devmem_bytes"] > 0 else "ordinary memory"
        t.add(f"CPU time per MB received, 640 × 480 video ({vm_name}) ⁶",
              f"{b['lib_cpu_ms_per_MB']:.2f} ms/MB, receive buffers in {memory}",
              f"raw libusb reader, ordinary buffers {b['raw_cpu_ms_per_MB']:.2f} ms/MB",
              f"{b['cpu_ratio']:.3f}", "≤ 0.900" if goal else "none set",
              b["cpu_ratio"] <= 0.9 if goal else None)

    if args.vm:
        b = vm_result(args.vm)
        t.add(f"640 × 480 video through a real kernel USB stack ({args.vm_name}) ³",
              f"{b['lib_MBps']:.1f} MB/s", f"raw libusb reader {b['raw_MBps']:.1f} MB/s; "
              f"gadget {100 * b['gadget_cpu']:.0f} % of a CPU",
              f"{b['ratio']:.3f}", "≥ 0.900", b["ratio"] >= 0.9)
        add_cpu_per_mb(b, args.vm_name, goal=True)
    if args.vm_armhf:
        add_cpu_per_mb(vm_result(args.vm_armhf), args.vm_armhf_name, goal=False)

    cg = load_callgrind(args.callgrind)
    need = ["empty", "rsp 64", "rsp 2097152", "ind 64", "ind 2097152", "memcpy 64",
            "memcpy 2097152", "checksum 8388608"]
    missing = [n for n in need if n not in cg]
    if missing:
        sys.exit(f"report: callgrind dumps missing: {', '.join(missing)}")
    packets = 32
    control = cg["empty"][1]

    def fit(prefix, small, large, overhead):
        ps = (cg[f"{prefix} {small}"][1] - overhead) / packets
        pl = (cg[f"{prefix} {large}"][1] - overhead) / packets
        per_byte = (pl - ps) / (large - small)
        return ps - small * per_byte, per_byte

    fixed, per_byte = fit("rsp", 64, 2097152, control)
    ind_fixed, ind_per_byte = fit("ind", 64, 2097152, control)
    copy_fixed, copy_per_byte = fit("memcpy", 64, 2097152, 0)
    # Payloads read straight into the caller's record leave the receive path
    # only a tenth of a copy's instructions per byte.
    ratio = per_byte / copy_per_byte
    t.add("receive path instructions per byte ÷ memcpy's (callgrind)",
          f"{per_byte:.4f} Ir/B", f"memcpy {copy_per_byte:.4f} Ir/B", f"{ratio:.3f}",
          "≤ 0.100", ratio <= 0.1)
    t.add("receive path fixed instructions per packet (callgrind)", f"{fixed:.0f} Ir",
          "response packets, copied", "–", "≤ 2000", fixed <= 2000)
    # Reads of a large packet vary in number with scheduling, by a recv or
    # two per 2 MiB: a few instructions either way of zero per byte.
    t.add("indication path per packet (callgrind)",
          f"{ind_fixed:.0f} Ir + {max(ind_per_byte, 0.0):.5f} Ir/B",
          "zero-copy dispatch", "–", "none set", None)
    sum_ir = cg["checksum 8388608"][1] / 8388608
    t.add("calculate_checksum instructions per byte (callgrind)", f"{sum_ir:.4f} Ir/B",
          f"memcpy {copy_per_byte:.4f} Ir/B", f"{sum_ir / copy_per_byte:.3f}", "none set", None)

    out = sys.stdout
    out.write(f"Machine: {machine()}\n")
    out.write(f"Threads: {context.get('qv_threads', 'unknown')}; scheduling "
              f"{context.get('qv_scheduling', 'unknown')}\n")
    if args.apart:
        out.write(f"Threads, rows \"reader on a CPU of its own\": "
                  f"{apart_context.get('qv_threads', 'unknown')}\n")
    out.write(f"Load while qv_bench ran: {args.load or 'none added'}\n\n")
    t.print(out)
    out.write("\n¹ The upload reads, sums and sends each chunk in turn on one thread: the bound "
              "is the rate of the three one after the other, 1/(1/raw + 1/read + 1/checksum), "
              "the ratio the library's rate over it (the stand-in's receiving overlaps the "
              "next chunk's read and sum, so a ratio above 1 is possible).\n")
    out.write("² Video frames reach the callback without a copy. The raw side is a receiving "
              "thread on the endpoint reader's CPU that hands the stream to the waiting "
              "thread as the reader does.\n")
    if args.vm:
        out.write("³ The stand-in served as a USB gadget (FunctionFS on dummy_hcd) in a VM under "
                  "qemu's TCG, streaming unpaced; the library and a raw libusb reader with the "
                  "same read sizes join the same stream in alternating 2 s blocks; MB/s = 10^6 "
                  "bytes/s.\n")
    if args.ping:
        out.write("⁴ Native build, the emulated USB device on umockdev; wall time of each whole "
                  "command (library open, request, close) and the answer time qvctl reports, "
                  "medians of the runs.\n")
    if args.python:
        out.write("⁵ Native build, the emulated USB device on umockdev (which bounds the rate); "
                  "Debian's /usr/bin/python3 with the package, and a C program through qv.h, "
                  "in alternating blocks inside one qv-sim; medians of the blocks (frames/s) "
                  "and of the fetches (GB/s).\n")
    if args.vm or args.vm_armhf:
        out.write("⁶ The same run as ³, in the same process: the CPU time (user + system, "
                  "getrusage RUSAGE_THREAD) of the thread that reads, from the end of the "
                  "first whole frame of each block to the end of its last, over the video "
                  "bytes received: the library's reader thread, which also handles libusb's "
                  "events, and the raw reader's thread; one side reads at a time while the "
                  "rest of the process sleeps. The library receives into usbfs device memory "
                  "where the kernel maps it, the raw reader into ordinary memory; MB = 10^6 "
                  "bytes.\n")
    if args.apart:
        out.write("⁷ Each answer is handed from the reader to the caller across CPUs: one "
                  "wake-up more than the raw ping-pong's.\n")
    if args.rss:
        out.write("⁸ Native build, the emulated USB device on umockdev; the resident memory of a "
                  "C program through qv.h (bench/rss_probe.c, the library's lines dropped) from "
                  "/proc/self/status: before qv_init, after 1 s connected and idle, and after "
                  "5 s of video from the stand-in at 30 frames/s, each frame gathered from two "
                  "packets; umockdev's preload library is resident in the program too.\n")
    out.write("\nMedians of the repetitions, library and baselines measured in alternating "
              "blocks, each side's rate that of its median block, each ratio the median over "
              "the iterations of the ratio of that iteration's blocks; GB/s = 10^9 bytes/s. "
              f"Instruction counts: {packets} packets of 64 B and of 2 MiB per path, fixed and per-byte costs by "
              f"linear fit.\n")
    if t.misses:
        out.write(f"\nMissed: {'; '.join(t.misses)}\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
