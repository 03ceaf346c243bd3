"""pic2.open and the pixels it gives, against pic2tool's decode and info."""

import concurrent.futures
import datetime
import io
import json

import numpy as np
import pytest

import pic2
from conftest import CODECS, DEPTHS, TIME, hostile_samples, run_tool, tool_decode

KINDS = [f"{c}-{d}-{k}" for c in CODECS for d in DEPTHS for k in ("opaque", "alpha")]
MULTI = ["multi-P2SS-24", "multi-P2SF-15", "multi-P2BM-15", "multi-P2BI-24"]
BANDS = ["bands-P2SS-24", "bands-P2SF-15"]
PREFIXED = ["prefixed-P2SS-24-alpha", "prefixed-P2SF-15-opaque", "prefixed-multi-P2BM-15"]


def sources(path):
    """The same file as a path, bytes and a file object."""
    data = path.read_bytes()
    return {"path": str(path), "bytes": data, "file": io.BytesIO(data)}


@pytest.mark.parametrize("name", KINDS + MULTI + BANDS + PREFIXED)
def test_pixels_equal_pic2tool_decode(files, name):
    path = files[name]
    want_full = tool_decode(path, full_range=True)
    want_shifted = tool_decode(path, full_range=False)
    for kind, source in sources(path).items():
        pic = pic2.open(source)
        full = pic.to_array()
        assert full.shape == want_full.shape and full.dtype == np.uint8, kind
        np.testing.assert_array_equal(full, want_full, err_msg=kind)
        np.testing.assert_array_equal(pic.to_array(full_range=False), want_shifted, err_msg=kind)


def test_fifteen_bit_full_range_reaches_255(files):
    pic = pic2.open(files["P2BM-15-opaque"])
    full, shifted = pic.to_array(), pic.to_array(full_range=False)
    assert full[..., :3].max() == 255 and shifted[..., :3].max() == 248
    # Full range repeats the top bits below; shifted leaves them zero.
    np.testing.assert_array_equal(full[..., :3], shifted[..., :3] | (shifted[..., :3] >> 5))


def test_to_image_mode_follows_alpha(files):
    opaque = pic2.open(files["P2SF-24-opaque"]).to_image()
    alpha = pic2.open(files["P2SF-24-alpha"]).to_image()
    assert opaque.mode == "RGB" and alpha.mode == "RGBA"
    np.testing.assert_array_equal(np.asarray(alpha), tool_decode(files["P2SF-24-alpha"]))
    np.testing.assert_array_equal(np.asarray(opaque.convert("RGBA")),
                                  tool_decode(files["P2SF-24-opaque"]))


def info_json(path):
    return json.loads(run_tool("info", "--json", path))


def readable_samples():
    out = []
    for s in hostile_samples():
        try:
            pic2.open(s)
            out.append(s)
        except pic2.Error:
            pass
    return out


def test_header_and_blocks_match_pic2tool_info(files):
    """Every field pic2.open gives, for each fixture and each readable
    fuzzer seed, as `pic2tool info --json` shows it."""
    paths = [files[n] for n in MULTI + PREFIXED + ["P2SS-24-alpha"]] + readable_samples()
    assert len(paths) > 8
    for path in paths:
        pic = pic2.open(path)
        j = info_json(path)
        got = {
            "prefixed": pic.prefixed, "author": pic.author, "file_name": pic.file_name,
            "text_line": pic.text_line, "saver": pic.saver, "time": pic.timestamp,
            "depth": pic.depth, "width": pic.header_width, "height": pic.header_height,
            "flags": pic.flags, "user_word": pic.user_word, "aux1": pic.aux1, "aux2": pic.aux2,
            "data_offset": pic.data_offset, "comment": pic.comment,
            "palette": {"bits": pic.palette_bits, "entries": [list(e) for e in pic.palette]}
            if pic.flags & 1 else None,
        }
        assert got == {k: j[k] for k in got}, path
        assert pic.time == datetime.datetime.fromtimestamp(j["time"], datetime.timezone.utc)
        assert len(pic.blocks) == len(j["blocks"]), path
        for b, jb in zip(pic.blocks, j["blocks"]):
            assert (b.tag, b.known, b.offset, b.size) == (jb["tag"], jb["known"], jb["offset"],
                                                          jb["bytes"]), path
            if b.known:
                assert (b.x, b.y, b.width, b.height, b.transparent) == (
                    jb["x"], jb["y"], jb["width"], jb["height"], jb["transparent"]), path


def test_texts_and_canvas(tmp_path, files):
    """Texts come back decoded from Shift_JIS, the comment with LF line
    ends; the canvas of appended files covers every block."""
    png = tmp_path / "in.png"
    from PIL import Image

    Image.new("RGB", (3, 2), (1, 2, 3)).save(png)
    p = tmp_path / "texts.p2"
    run_tool("encode", png, "-o", p, "--author", "作者さん", "--text-line", "題名 title",
             "--saver", "saver 1.0", "--comment", "line one\nline two", time=TIME)
    pic = pic2.open(p)
    assert (pic.author, pic.text_line, pic.saver) == ("作者さん", "題名 title", "saver 1.0")
    assert pic.comment == "line one\nline two"
    assert pic.file_name == "texts" and pic.depth == 24 and pic.palette == []
    assert pic.time == datetime.datetime(2020, 9, 13, 12, 26, 40, tzinfo=datetime.timezone.utc)
    multi = pic2.open(files["multi-P2SS-24"])
    assert (multi.width, multi.height) == (47, 33) and len(multi.blocks) == 3
    assert multi.blocks[1].transparent is not None


def test_no_comment_is_none(files):
    assert pic2.open(files["P2SS-24-opaque"]).comment is None


def test_threads_decode_as_one_at_a_time(files):
    names = KINDS[:4] + MULTI  # every codec, and composed blocks
    serial = [pic2.open(files[n]).to_array() for n in names]
    for _ in range(3):
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            parallel = list(pool.map(lambda n: pic2.open(files[n]).to_array(), names))
        for a, b in zip(serial, parallel):
            np.testing.assert_array_equal(a, b)
    # One Picture decoded on eight threads at once.
    shared = pic2.open(files["multi-P2SS-24"])
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        for a in pool.map(lambda _: shared.to_array(), range(8)):
            np.testing.assert_array_equal(a, serial[names.index("multi-P2SS-24")])


def test_errors_carry_code_name_and_words(tmp_path, files):
    cases = [
        (tmp_path / "missing.p2", pic2.ENOENT, "ENOENT"),
        (b"not a picture at all, no signature anywhere", pic2.EFORMAT, "EFORMAT"),
        (files["P2SS-24-opaque"].read_bytes()[:60], pic2.ESHORT, "ESHORT"),
    ]
    for source, code, name in cases:
        with pytest.raises(pic2.Error) as e:
            pic2.open(source)
        assert (e.value.code, e.value.name) == (code, name), source
        assert e.value.words and e.value.words in str(e.value)
        assert isinstance(e.value, OSError)
    with pytest.raises(pic2.Error) as e:
        pic2.open(tmp_path / "missing.p2")
    assert "missing.p2" in str(e.value)


def test_pixel_limit(files):
    pic = pic2.open(files["P2SF-24-alpha"], max_pixels=41 * 29 - 1)
    with pytest.raises(pic2.Error) as e:
        pic.to_array()
    assert e.value.code == pic2.ELIMIT and e.value.name == "ELIMIT" and "limit" in e.value.words
    assert pic2.open(files["P2SF-24-alpha"], max_pixels=41 * 29).to_array().shape == (29, 41, 4)


def test_huge_header_is_refused_before_allocating(files):
    # A header that claims 32767 x 32767: the limit refuses it at once.
    data = bytearray(files["P2BM-24-opaque"].read_bytes())
    data[116:120] = b"\x7f\xff\x7f\xff"
    pic = pic2.open(bytes(data))
    assert (pic.width, pic.height) == (32767, 32767)
    with pytest.raises(pic2.Error) as e:
        pic.to_array()
    assert e.value.code == pic2.ELIMIT


def test_fifo_and_device_are_read_once(tmp_path, files):
    import os
    import threading

    fifo = tmp_path / "pipe.p2"
    os.mkfifo(fifo)
    data = files["multi-P2SF-15"].read_bytes()
    writer = threading.Thread(target=lambda: fifo.write_bytes(data))
    writer.start()
    pic = pic2.open(fifo)
    writer.join(10)
    np.testing.assert_array_equal(pic.to_array(), pic2.open(data).to_array())
    # An endless device ends at the bound a file within the limit can reach.
    with pytest.raises(pic2.Error) as e:
        pic2.open("/dev/zero", max_pixels=1000)
    assert e.value.code == pic2.ELIMIT
