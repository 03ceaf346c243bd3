#!/usr/bin/env python3
"""The page in Debian's headless Chromium, served on 127.0.0.1.

    web/test_web.py --web build/web --tools build/release [--screenshot OUT.png]

Fixtures are made at run time with the built pic2tool and glimcon; what the
page shows is compared with what pic2tool decodes and encodes.
"""
import argparse
import base64
import json
import os
import pathlib
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
import cdp  # noqa: E402
import serve  # noqa: E402

OPTS = None
EPOCH = 1262304000  # 2010-01-01 00:00:00 UTC


def read_png(path):
    """(width, height, RGBA bytes) of an 8-bit RGB or RGBA PNG."""
    data = pathlib.Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    pos, idat = 8, b""
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, bits, colour = struct.unpack(">IIBB", body[:10])
            assert bits == 8 and colour in (2, 6), f"{path}: bits {bits}, colour type {colour}"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = w * bpp
    out = bytearray()
    prev = bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pr = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pr) & 255
        prev = line
        if bpp == 4:
            out += line
        else:
            for x in range(w):
                out += line[x * 3:x * 3 + 3] + b"\xff"
    return w, h, bytes(out)


def write_pam(path, w, h, rgba):
    path.write_bytes(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
                     % (w, h) + bytes(rgba))


def test_picture(w, h, seed, alpha=False):
    """Gradients, flat areas and noise: every codec path gets work."""
    rnd = random.Random(seed)
    px = bytearray()
    for y in range(h):
        for x in range(w):
            if (x // 7 + y // 5) % 4 == 0:
                r, g, b = 200, 40, 90
            elif (x + y) % 3 == 0:
                r, g, b = rnd.randrange(256), rnd.randrange(256), rnd.randrange(256)
            else:
                r, g, b = (x * 255 // max(1, w - 1)), (y * 255 // max(1, h - 1)), (x * y) & 255
            a = 255
            if alpha and (x - w // 2) ** 2 + (y - h // 2) ** 2 < (min(w, h) // 3) ** 2:
                a = 0
            px += bytes((r, g, b, a))
    return px


def same_pixels(want, got):
    """Where the first differing pixel is, or None. Transparent pixels match
    whatever colour they carry: a canvas keeps none for them."""
    if len(want) != len(got):
        return f"{len(got) // 4} pixels, {len(want) // 4} expected"
    for i in range(0, len(want), 4):
        a, b = want[i:i + 4], got[i:i + 4]
        if a[3] == 0 and b[3] == 0:
            continue
        if a != b:
            return f"pixel {i // 4}: {tuple(b)}, {tuple(a)} expected"
    return None


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="pic2-web-test-"))
        cls.pic2tool = pathlib.Path(OPTS.tools) / "tools" / "pic2tool"
        cls.glimcon = pathlib.Path(OPTS.tools) / "glimcon"
        cls.env = {k: v for k, v in os.environ.items() if k not in ("PIC2_USER", "SOURCE_DATE_EPOCH")}
        cls.env["SOURCE_DATE_EPOCH"] = str(EPOCH)
        cls.env["PIC2_USER"] = "web test"
        cls.env["LC_ALL"] = "C.UTF-8"
        cls.make_fixtures()
        cls.server_log = []
        cls.server = serve.start(str(pathlib.Path(OPTS.web).resolve()), 0, cls.server_log)
        cls.base = f"http://127.0.0.1:{cls.server.server_port}/"
        cls.downloads = cls.tmp / "downloads"
        cls.downloads.mkdir()
        cls.browser = cdp.Chromium()
        cls.browser.send("Browser.setDownloadBehavior", {
            "behavior": "allowAndName", "downloadPath": str(cls.downloads), "eventsEnabled": True})
        cls.page = cdp.Page(cls.browser)
        cls.page.navigate(cls.base + "index.html")
        cls.page.wait_for("document.body && document.body.dataset.ready", 60, "the page to start")
        if cls.page.eval("document.body.dataset.ready") != "true":
            raise RuntimeError("the page's decoder did not start: " + cls.messages(cls))

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.server.shutdown()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # --- fixtures ---

    @classmethod
    def tool(cls, *args, check=True):
        r = subprocess.run([str(cls.pic2tool), *map(str, args)], env=cls.env,
                           capture_output=True, text=True)
        if check and r.returncode != 0:
            raise RuntimeError(f"pic2tool {' '.join(map(str, args))}: {r.stderr}")
        return r

    @classmethod
    def make_fixtures(cls):
        t = cls.tmp / "fixtures"
        t.mkdir()
        cls.fixtures = t
        write_pam(t / "src.pam", 61, 37, test_picture(61, 37, 1))
        write_pam(t / "patch.pam", 23, 17, test_picture(23, 17, 2, alpha=True))
        cls.good = []  # (file, expected PNG)
        for codec in ("P2BM", "P2BI", "P2SS", "P2SF"):
            for depth in (15, 24):
                f = t / f"{codec}-{depth}.p2"
                cls.tool("encode", t / "src.pam", "-o", f, "--codec", codec, "--depth", depth,
                         "--author", "作者テスト", "--text-line", "一行の説明", "--comment",
                         "first line\nsecond ｶﾅ line")
                cls.good.append(f)
        # Several blocks, later ones with a transparent colour, one partly
        # outside the first block's extent.
        for depth, codecs in ((24, ("P2SS", "P2SF", "P2BM")), (15, ("P2SF", "P2SS", "P2BI"))):
            f = t / f"blocks-{depth}.p2"
            cls.tool("encode", t / "src.pam", "-o", f, "--codec", codecs[0], "--depth", depth)
            cls.tool("append", f, t / "patch.pam", "--at", "50,30", "--codec", codecs[1])
            cls.tool("append", f, t / "patch.pam", "--at", "5,3", "--codec", codecs[2])
            cls.good.append(f)
        f = t / "transparent.p2"
        cls.tool("encode", t / "patch.pam", "-o", f, "--codec", "P2SS", "--depth", 24)
        cls.good.append(f)
        for name in ("P2SS-15.p2", "blocks-24.p2"):
            f = t / ("prefixed-" + name)
            f.write_bytes(bytes(range(128)) + (t / name).read_bytes())
            cls.good.append(f)
        cls.cg = []
        for s in sorted((ROOT / "samples").glob("*.BIN")):
            shutil.copy(s, t / s.name)
            cls.cg.append(t / s.name)
        rnd = random.Random(3)
        f = t / "RANDOM.BIN"  # 111 x 223, bit 15 set at random
        f.write_bytes(bytes(rnd.randrange(256) for _ in range(49506)))
        cls.cg.append(f)
        cls.expected = {}
        for f in cls.good:
            png = f.with_suffix(".png")
            cls.tool("decode", "--full-range", f, "-o", png)
            cls.expected[f] = read_png(png)
        for f in cls.cg:
            png = f.with_suffix(".png")
            cls.tool("decode", "--from", "cg", "--full-range", f, "-o", png)
            cls.expected[f] = read_png(png)

    # --- the page ---

    def messages(self):
        return self.page.eval("[...document.querySelectorAll('#messages li')].map(l => l.textContent).join('\\n')")

    def open(self, paths):
        """Opens paths in the page's file input and waits until all are done."""
        n = self.page.eval("document.querySelectorAll('#strip li').length + "
                           "document.querySelectorAll('#messages li').length")
        self.page.set_files("#files", paths)
        self.page.wait_for(
            f"document.querySelectorAll('#strip li').length + "
            f"document.querySelectorAll('#messages li').length >= {n + len(paths)} && "
            f"document.body.dataset.pending === '0'", 120, f"{[p.name for p in paths]} to open")

    def shown(self):
        """(name, width, height, RGBA) of the picture canvas."""
        r = self.page.eval("""(() => {
            const c = document.getElementById('picture');
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let s = '';
            for (let i = 0; i < d.length; i += 0x8000)
              s += String.fromCharCode.apply(null, d.subarray(i, i + 0x8000));
            return {name: c.dataset.name, w: c.width, h: c.height, px: btoa(s)};
        })()""")
        return r["name"], r["w"], r["h"], base64.b64decode(r["px"])

    def select(self, path):
        self.page.eval(f"""(() => {{
            const li = [...document.querySelectorAll('#strip li')].reverse()
                .find(l => l.dataset.name === {json.dumps(path.name)});
            li.click();
        }})()""")

    def assert_shows(self, path):
        name, w, h, px = self.shown()
        self.assertEqual(name, path.name)
        ew, eh, epx = self.expected[path]
        self.assertEqual((w, h), (ew, eh), path.name)
        self.assertIsNone(same_pixels(epx, px), path.name)

    def download(self, trigger):
        """Runs trigger (JS) and gives the path of the file it made the page
        download, and the name the page gave it."""
        seen = len(self.browser.events)
        before = self.messages()
        self.page.eval(trigger)
        done = lambda m, p, s: m == "Browser.downloadProgress" and p.get("state") in ("completed", "canceled")
        deadline = time.monotonic() + 60
        while True:
            try:
                ev = self.browser.wait_event(done, 0.2, seen)
                break
            except cdp.CdpError:
                said = self.messages()[len(before):].strip()
                if said:
                    self.fail(f"the page said: {said}")
                if time.monotonic() > deadline:
                    raise
        self.assertEqual(ev[1]["state"], "completed")
        begin = self.browser.wait_event(
            lambda m, p, s: m == "Browser.downloadWillBegin" and p["guid"] == ev[1]["guid"], 10, seen)
        return self.downloads / ev[1]["guid"], begin[1]["suggestedFilename"]

    # --- the tests ---

    def test_a_pictures_equal_pic2tool_decode(self):
        """Every codec x depth, several blocks with transparency, prefixed
        files and raw CG pictures: the canvas holds pic2tool's pixels."""
        files = self.good + self.cg
        before = self.messages()
        self.open(files)
        self.assertEqual(self.messages()[len(before):], "")
        for f in files:
            with self.subTest(file=f.name):
                self.select(f)
                self.assert_shows(f)

    def test_b_header_as_pic2tool_info(self):
        f = self.fixtures / "prefixed-blocks-24.p2"
        self.open([f])
        self.select(f)
        fields = self.page.eval("""Object.fromEntries([...document.querySelectorAll('#header dd')]
            .map(d => [d.dataset.field, d.textContent]))""")
        rows = self.page.eval("""[...document.querySelectorAll('#blocks tbody tr')]
            .map(r => [...r.cells].map(c => c.textContent))""")
        info = self.tool("info", f).stdout
        lines = [l.strip() for l in info.splitlines()]
        for key in ("author", "file name", "text line", "saver", "time", "depth", "size", "flags",
                    "user word", "aux", "data offset", "prefix", "palette"):
            with self.subTest(field=key):
                want = next(l.split(":", 1)[1].strip() for l in lines if l.startswith(key + ":"))
                self.assertEqual(fields[key], want)
        self.assertEqual(fields["prefix"], "128 bytes")
        table = [l for l in info.splitlines() if l.startswith("    ") and l.strip()[:1].isdigit()]
        self.assertEqual(len(rows), 3)
        for row, line in zip(rows, table):
            self.assertEqual(" ".join(" ".join(row).split()), " ".join(line.split()))
        # Shift_JIS texts come out as text.
        g = self.fixtures / "P2SF-15.p2"
        self.open([g])
        self.select(g)
        fields = self.page.eval("""Object.fromEntries([...document.querySelectorAll('#header dd')]
            .map(d => [d.dataset.field, d.textContent]))""")
        self.assertEqual(fields["author"], "作者テスト")
        self.assertEqual(fields["text line"], "一行の説明")
        self.assertEqual(fields["comment"], "first line\nsecond ｶﾅ line")

    def save_case(self, source, codec, depth, author, text_line, comment, time_text, seconds,
                  extra=()):
        self.open([source])
        self.select(source)
        saver = self.page.eval("document.getElementById('saver').textContent")
        self.assertTrue(saver.startswith("glimcon web "))
        self.page.eval(f"""(() => {{
            const set = (id, v) => {{ document.getElementById(id).value = v; }};
            set('codec', {json.dumps(codec)}); set('depth', {json.dumps(str(depth))});
            set('author', {json.dumps(author)}); set('text-line', {json.dumps(text_line)});
            set('comment', {json.dumps(comment or '')}); set('time', {json.dumps(time_text)});
        }})()""")
        got, suggested = self.download("document.getElementById('save-pic2').click()")
        stem = source.name.split(".")[0]
        self.assertEqual(suggested, stem + ".p2")
        want = self.tmp / "want" / (stem + ".p2")
        want.parent.mkdir(exist_ok=True)
        if want.exists():
            want.unlink()
        args = ["encode", *extra, source, "-o", want, "--codec", codec, "--depth", depth,
                "--author", author, "--text-line", text_line, "--saver", saver]
        if comment:  # an empty field on the page is no comment
            args += ["--comment", comment]
        env = dict(self.env, SOURCE_DATE_EPOCH=str(seconds))
        r = subprocess.run([str(self.pic2tool), *map(str, args)], env=env, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(got.read_bytes(), want.read_bytes(), f"{source.name} {codec} {depth}")

    def test_c_saved_pic2_is_pic2tool_encode(self):
        t = self.fixtures
        # PNGs without text chunks, so that pic2tool takes only the fields given.
        opaque, alpha = t / "photo.png", t / "cutout.png"
        self.tool("decode", "--strip", t / "P2SS-24.p2", "-o", opaque)
        self.tool("decode", "--strip", t / "blocks-24.p2", "-o", alpha)
        cases = [
            (opaque, "P2SS", 24, "作者", "説明の一行", "line one\nline two", "2010-01-02T03:04:05", 1262401445),
            (opaque, "P2SF", 15, "", "", None, "1999-12-31T23:59:59", 946684799),
            (alpha, "P2SS", 24, "alpha", "cut out", "", "2020-02-29T12:00:00", 1582977600),
            (alpha, "P2BM", 15, "a", "b", "c", "2001-09-09T01:46:40", 1000000000),
        ]
        for case in cases:
            with self.subTest(case=case[:3]):
                self.save_case(*case)
        with self.subTest(case="raw CG at depth 15"):
            self.save_case(t / "COFFEE.BIN", "P2SS", 15, "cg", "", None, "2010-01-01T00:00:00",
                           EPOCH, extra=("--from", "cg"))

    def test_c_saved_png_holds_the_picture(self):
        for f in (self.fixtures / "blocks-15.p2", self.fixtures / "HILLS.BIN"):
            with self.subTest(file=f.name):
                self.open([f])
                self.select(f)
                got, suggested = self.download("document.getElementById('save-png').click()")
                self.assertEqual(suggested, f.name.split(".")[0] + ".png")
                self.assertIsNone(same_pixels(self.expected[f][2], read_png(got)[2]))

    def test_c_keyboard_moves_through_the_pictures(self):
        files = self.cg[:3]
        self.open(files)
        self.page.eval("document.getElementById('strip').focus()")
        first = self.page.eval("document.getElementById('picture').dataset.name")
        self.assertEqual(first, files[0].name)
        for key, want in (("ArrowRight", files[1]), ("ArrowRight", files[2]), ("ArrowLeft", files[1])):
            for kind in ("keyDown", "keyUp"):
                self.page.send("Input.dispatchKeyEvent", {"type": kind, "key": key, "code": key})
            self.assertEqual(self.page.eval("document.getElementById('picture').dataset.name"), want.name)
            self.assert_shows(want)

    def test_c_dropped_files_open(self):
        files = [self.fixtures / "P2BI-24.p2", self.fixtures / "PALADIN.BIN"]
        n = self.page.eval("document.querySelectorAll('#strip li').length")
        data = {"items": [], "files": [str(f) for f in files], "dragOperationsMask": 1}
        for kind in ("dragEnter", "dragOver", "drop"):
            self.page.send("Input.dispatchDragEvent", {"type": kind, "x": 200, "y": 200, "data": data})
        self.page.wait_for(f"document.querySelectorAll('#strip li').length >= {n + 2} && "
                           "document.body.dataset.pending === '0'", 60, "the dropped files")
        self.assert_shows(files[0])
        self.select(files[1])
        self.assert_shows(files[1])

    def test_d_hostile_files_give_messages(self):
        """Each sample of the fuzz corpus and its findings: what pic2tool
        decodes the page shows alike, what it refuses gets a message naming
        the file; a good file opened after it still shows."""
        t = self.fixtures
        hostile = t / "hostile"
        hostile.mkdir()
        samples = [p for d in ("corpus", "regressions") for p in sorted((ROOT / "fuzz" / d).rglob("*"))
                   if p.is_file() and p.name != "README.md"]
        self.assertGreater(len(samples), 10)
        made = []
        for i, p in enumerate(samples):
            q = hostile / f"{i:02d}-{p.parent.name}-{p.name}"
            shutil.copy(p, q)
            made.append(q)
        whole = (t / "P2SS-24.p2").read_bytes()
        for cut in (60, 124, 150, len(whole) // 2, len(whole) - 3):
            q = hostile / f"cut-{cut}.p2"
            q.write_bytes(whole[:cut])
            made.append(q)
        # A header that declares 32767 x 32767: refused before anything is allocated.
        huge = bytearray(whole)
        huge[116:120] = struct.pack(">hh", 32767, 32767)
        (hostile / "huge.p2").write_bytes(huge)
        made.append(hostile / "huge.p2")
        # The same for a picture left to the browser's decoders.
        ihdr = b"IHDR" + struct.pack(">IIBBBBB", 9000, 9000, 8, 2, 0, 0, 0)
        idat = b"IDAT" + zlib.compress(b"\0" * 100)
        chunk = lambda c: struct.pack(">I", len(c) - 4) + c + struct.pack(">I", zlib.crc32(c))
        (hostile / "huge.png").write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(ihdr) + chunk(idat))
        made.append(hostile / "huge.png")
        good = t / "P2SF-24.p2"
        refused = 0
        for q in made:
            with self.subTest(file=q.name):
                before = self.messages()
                self.open([q])
                new = self.messages()[len(before):].strip()
                ref = q.with_suffix(q.suffix + ".png")
                r = self.tool("decode", "--full-range", q, "-o", ref, check=False)
                if r.returncode != 0 and len(q.read_bytes()) in (49506, 56792, 57552, 65540, 69158,
                                                                   72048, 73372, 76800, 86240, 130752,
                                                                   153600, 168336, 227850, 231570,
                                                                   232320, 240800, 245760, 251868,
                                                                   263700, 277856, 307200):
                    r = self.tool("decode", "--from", "cg", "--full-range", q, "-o", ref, check=False)
                if r.returncode == 0:
                    self.assertEqual(new, "")
                    self.expected[q] = read_png(ref)
                    self.select(q)
                    self.assert_shows(q)
                else:
                    refused += 1
                    self.assertTrue(new.startswith(q.name + ": ") and len(new) > len(q.name) + 5, new)
                    # Said by the library or the page, not a trap of the worker.
                    self.assertNotIn("failed:", new)
                    self.assertNotIn("stopped", new)
                    if q.name.startswith("huge."):
                        self.assertIn("67108864", new)
                self.open([good])
                self.expected.setdefault(good, self.expected[good])
                self.assert_shows(good)
        self.assertGreater(refused, 5)

    def test_e_no_request_leaves_127_0_0_1(self):
        asked = set(self.page.requests)
        self.assertTrue(any(u.endswith("/pic2.wasm") for u in asked), asked)
        self.assertTrue(any(u.endswith("/worker.js") for u in asked), asked)
        for u in asked:
            self.assertTrue(u.startswith(self.base) or u.startswith(("blob:", "data:")), u)
        self.assertTrue(self.server_log)
        for client, path in self.server_log:
            self.assertEqual(client, "127.0.0.1")

    def test_f_screenshot(self):
        t = self.fixtures
        f = t / "PALADIN.p2"
        self.tool("encode", "--from", "cg", t / "PALADIN.BIN", "-o", f, "--depth", 15,
                  "--author", "Quillmoor", "--text-line", "パラディン", "--comment",
                  "Paladin, from the CG folder")
        # A fresh page, without what the other tests opened.
        self.page.navigate(self.base + "index.html")
        self.page.wait_for("document.body && document.body.dataset.ready === 'true' && "
                           "!document.querySelector('#strip li')", 60, "the page to start again")
        self.open([t / "COFFEE.BIN", f, t / "HILLS.BIN"])
        self.select(f)
        self.page.eval("window.scrollTo(0, 0)")
        time.sleep(0.3)
        out = self.tmp / "screenshot.png"
        self.page.screenshot(out)
        w, h = struct.unpack(">II", out.read_bytes()[16:24])
        self.assertGreater(w * h, 0)
        if OPTS.screenshot:
            shutil.copy(out, OPTS.screenshot)


def main():
    global OPTS
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--web", default=str(ROOT / "build" / "web"))
    ap.add_argument("--tools", default=str(ROOT / "build" / "release"))
    ap.add_argument("--screenshot", help="also save the page's screenshot here")
    OPTS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
