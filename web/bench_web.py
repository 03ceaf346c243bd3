#!/usr/bin/env python3
"""The page's decoding speed against the native library's.

    web/bench_web.py --web build/web --tools build/bench [--runs N] [PICTURE.ppm]

Encodes a 1024 x 768 picture as P2SS at depth 24 with the built pic2tool,
then takes the best of N decodes of that file (open from memory and
pic2_decode_rgba, one thread) in the page's worker in headless Chromium and
in a native program linked with the static library, and prints the ratio.
"""
import argparse
import base64
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
import cdp  # noqa: E402
import serve  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--web", default=str(ROOT / "build" / "web"))
    ap.add_argument("--tools", default=str(ROOT / "build" / "bench"))
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("picture", nargs="?",
                    default=str(ROOT / "bench" / "corpus" / "story_landscape_castle_1024x768.ppm"))
    opts = ap.parse_args()
    tools = pathlib.Path(opts.tools)
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="pic2-web-bench-"))
    try:
        p2 = tmp / "picture.p2"
        env = dict(os.environ, SOURCE_DATE_EPOCH="0")
        subprocess.run([str(tools / "tools" / "pic2tool"), "encode", opts.picture, "-o", str(p2),
                        "--codec", "P2SS", "--depth", "24"], check=True, env=env)
        native = tmp / "bench_native"
        subprocess.run(["cc", "-O2", "-std=c11", f"-I{ROOT}", str(HERE / "bench_native.c"),
                        str(tools / "lib" / "libpic2.a"), "-lstdc++", "-lm", "-o", str(native)],
                       check=True)
        native_ms = float(subprocess.run([str(native), str(p2), str(opts.runs)], check=True,
                                         capture_output=True, text=True).stdout)
        server = serve.start(str(pathlib.Path(opts.web).resolve()), 0, [])
        browser = cdp.Chromium()
        try:
            page = cdp.Page(browser)
            page.navigate(f"http://127.0.0.1:{server.server_port}/index.html")
            page.wait_for("document.body && document.body.dataset.ready === 'true'", 60)
            data = base64.b64encode(p2.read_bytes()).decode()
            web_ms = page.eval(f"""(async () => {{
                const b = Uint8Array.from(atob('{data}'), c => c.charCodeAt(0)).buffer;
                return (await ask('time', {{bytes: b, runs: {opts.runs}}}, [b])).ms;
            }})()""", timeout=600)
        finally:
            browser.close()
            server.shutdown()
        print(f"picture:  {opts.picture} as P2SS depth 24, {p2.stat().st_size} bytes")
        print(f"native:   {native_ms:8.2f} ms (best of {opts.runs})")
        print(f"browser:  {web_ms:8.2f} ms (best of {opts.runs}, Chromium, the page's worker)")
        print(f"ratio:    {web_ms / native_ms:.2f} (browser / native; the goal is at most 2)")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
