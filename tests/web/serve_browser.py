"""The page of `qvctl serve` in headless Chromium (Debian's chromium and
chromium-driver, through python3-selenium), under qv-sim.

    qv-sim -- /usr/bin/python3 serve_browser.py QVCTL SCREENSHOT

Checks that the page loads without console errors, shows the stand-in's
colour bars (on a screenshot's pixels), updates its stats, follows a change
of configuration in the picture's size, and shows an upload's progress up
to 100 % and its verdict. Leaves a screenshot of the page at SCREENSHOT."""
import os
import struct
import subprocess
import sys
import tempfile
import time
import zlib

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_process import Serve  # noqa: E402

QVCTL, SCREENSHOT = sys.argv[1], sys.argv[2]

# The stand-in's eight bars of 75 % colour, left to right, as RGB.
BARS = [(191, 191, 191), (191, 191, 0), (0, 191, 191), (0, 191, 0),
        (191, 0, 191), (191, 0, 0), (0, 0, 191), (0, 0, 0)]


def check(what, cond, detail=""):
    if not cond:
        raise AssertionError(f"{what} {detail}")
    print(f"ok: {what}")


def wait_until(what, condition, seconds=30):
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        assert time.monotonic() < deadline, f"{what}: not within {seconds} s"
        time.sleep(0.05)


def png_rows(data):
    """Decodes an 8-bit RGB or RGBA, non-interlaced PNG: (width, rows of
    (r, g, b) tuples)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunk)
            assert depth == 8 and colour in (2, 6) and interlace == 0, (depth, colour)
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        prev = line
    return width, rows


def bar_runs(row):
    """The bars along a row of pixels: the index of the nearest bar colour
    for each run of at least 8 pixels."""
    runs, current, length = [], None, 0
    for px in row:
        nearest = min(range(8), key=lambda i: sum((p - q) ** 2 for p, q in zip(px, BARS[i])))
        if nearest == current:
            length += 1
            continue
        if current is not None and length >= 8:
            runs.append(current)
        current, length = nearest, 1
    if length >= 8:
        runs.append(current)
    return [r for i, r in enumerate(runs) if i == 0 or r != runs[i - 1]]


def shows_colour_bars(png):
    width, rows = png_rows(png)
    runs = bar_runs(rows[len(rows) // 2])
    # The bars scroll: all eight, each followed by the next one round.
    in_order = all((b - a) % 8 == 1 for a, b in zip(runs, runs[1:]))
    return set(runs) == set(range(8)) and in_order, runs


def outside_the_device():
    """The environment without the emulated USB device's preload."""
    return {k: v for k, v in os.environ.items()
            if k != "LD_PRELOAD" and not k.startswith("UMOCKDEV")}


def sandbox_unavailable():
    """Why Chromium's sandbox cannot run for this user, or None. As root it
    is turned off; otherwise it needs user namespaces, which for example a
    chroot does not give."""
    if os.geteuid() == 0:
        return None
    ok = subprocess.run(["unshare", "--user", "true"], env=outside_the_device(),
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    return None if ok else "Chromium's sandbox needs user namespaces, which are not available here"


def browser(work):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ["--headless=new", "--disable-gpu", "--disable-dev-shm-usage",
                "--disable-background-networking", "--disable-component-update",
                "--disable-default-apps", "--disable-sync", "--no-first-run",
                "--window-size=1400,1000", f"--user-data-dir={work}/chromium"]:
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses root
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The browser runs outside the emulated USB device.
    env = outside_the_device()
    env["TMPDIR"] = work  # what Chromium leaves goes with the test's directory
    service = Service("/usr/bin/chromedriver", env=env, log_path=os.path.join(work, "driver.log"))
    return webdriver.Chrome(service=service, options=options)


def console_errors(driver):
    return [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]


def main(work):
    with Serve(QVCTL, work) as s:
        driver = browser(work)
        try:
            driver.get(s.url)
            text = lambda id_: driver.find_element(By.ID, id_).text  # noqa: E731
            wait_until("status pushed", lambda: text("st-link") == "connected")
            errors = console_errors(driver)
            check("no console errors after loading", not errors, str(errors))
            driver.find_element(By.ID, "camera-on").click()
            wait_until("camera on", lambda: text("command-result") == "camera-on: done")
            driver.find_element(By.ID, "video-on").click()
            img = driver.find_element(By.ID, "video")
            natural = lambda: driver.execute_script(  # noqa: E731
                "const i = arguments[0]; return [i.naturalWidth, i.naturalHeight];", img)
            wait_until("picture 640 x 480", lambda: natural() == [640, 480])
            ok, runs = wait_until("colour bars on the screenshot",
                                  lambda: (lambda r: r if r[0] else None)(
                                      shows_colour_bars(img.screenshot_as_png)))
            check("the picture shows the colour bars", ok, str(runs))

            first = text("st-frame")
            wait_until("stats update", lambda: text("st-frame") != first and
                       float(text("st-fps")) > 0)
            check("stats update: frames/s and MB/s above 0",
                  float(text("st-fps")) > 0 and float(text("st-mbps")) > 0)

            for field, value in [("cfg-width", "320"), ("cfg-height", "240")]:
                el = driver.find_element(By.ID, field)
                el.clear()
                el.send_keys(value)
            driver.find_element(By.ID, "cfg-apply").click()
            wait_until("picture 320 x 240", lambda: natural() == [320, 240])
            check("configuration read back", text("cfg-result").startswith("read back: 320 x 240"),
                  text("cfg-result"))

            path = os.path.join(work, "model.bin")
            with open(path, "wb") as f:
                f.write(os.urandom(6 * 1024 * 1024 + 5))
            driver.find_element(By.ID, "upload-file").send_keys(path)
            driver.find_element(By.ID, "upload-go").click()
            wait_until("upload verdict", lambda: text("upload-verdict").startswith("verdict"))
            check("upload accepted", text("upload-verdict") == "verdict: accepted",
                  text("upload-verdict"))
            progress = driver.find_element(By.ID, "upload-progress").get_attribute("value")
            check("progress bar at 100 %", progress == "100" and text("upload-percent") == "100 %",
                  f"{progress} {text('upload-percent')}")

            wait_until("the status panel shows the new configuration",
                       lambda: text("st-config").startswith("320 x 240") and
                       text("st-frame").startswith("320 x 240"))
            driver.save_screenshot(SCREENSHOT)
            errors = console_errors(driver)
            check("no console errors at the end", not errors, str(errors))
        finally:
            driver.quit()
        s.stop()


if __name__ == "__main__":
    why = sandbox_unavailable()
    if why:
        print(f"skipped: {why}")
        sys.exit(77)
    with tempfile.TemporaryDirectory(prefix="qvctl-browser-") as work:
        main(work)
    print("passed")
