"""pic2.save and the Pillow plugin: files byte for byte those pic2tool
encode writes from the same pixels, fields and time."""

import datetime
import io
import os

import numpy as np
import pytest
from PIL import Image

import pic2
import pic2.pillow  # noqa: F401 - registers the plugin
from conftest import CODECS, DEPTHS, TIME, picture, run_tool, tool_decode, write_png

UTC = datetime.timezone.utc
FIELDS = {"author": "作者", "text_line": "a text line", "saver": "saver 2", "comment": "c1\nc2"}
TOOL_FIELDS = ["--author", "作者", "--text-line", "a text line", "--saver", "saver 2",
               "--comment", "c1\nc2"]


def reference(tmp_path, rgba, codec, depth):
    """pic2tool encode's file of the picture, named x.p2."""
    png = tmp_path / "in.png"
    write_png(png, rgba)
    (tmp_path / "tool").mkdir(exist_ok=True)
    out = tmp_path / "tool" / "x.p2"
    run_tool("encode", png, "-o", out, "--codec", codec, "--depth", depth, *TOOL_FIELDS,
             time=TIME)
    return out.read_bytes()


@pytest.mark.parametrize("codec", CODECS)
@pytest.mark.parametrize("depth", DEPTHS)
@pytest.mark.parametrize("alpha", [False, True], ids=["opaque", "alpha"])
def test_save_is_byte_identical_to_pic2tool_encode(tmp_path, codec, depth, alpha):
    rgba = picture(37, 21, 3, alpha)
    want = reference(tmp_path, rgba, codec, depth)
    pixels = rgba if alpha else rgba[..., :3]
    when = datetime.datetime.fromtimestamp(TIME, UTC)
    ways = {
        "numpy": lambda p: pic2.save(p, pixels, codec, depth, time=when, **FIELDS),
        "pillow image": lambda p: pic2.save(p, Image.fromarray(pixels), codec=codec,
                                            depth=depth, time=TIME, **FIELDS),
        "Image.save": lambda p: Image.fromarray(pixels).save(p, codec=codec, depth=depth,
                                                            time=when, **FIELDS),
    }
    for way, save in ways.items():
        d = tmp_path / way.replace(" ", "_")
        d.mkdir()
        save(d / "x.p2")
        assert (d / "x.p2").read_bytes() == want, way
        assert os.listdir(d) == ["x.p2"], way  # nothing left beside it
    # Into a file object: the same bytes, the name field given.
    buf = io.BytesIO()
    pic2.save(buf, pixels, codec, depth, time=TIME, file_name="x", **FIELDS)
    assert buf.getvalue() == want
    # And back: the pixels pic2tool decodes.
    back = pic2.open(want).to_array(full_range=False)
    np.testing.assert_array_equal(back, tool_decode(tmp_path / "tool" / "x.p2",
                                                    full_range=False))


def test_pillow_open_mode_size_and_info(files):
    with Image.open(files["P2SS-24-opaque"]) as im:
        assert (im.format, im.mode, im.size) == ("PIC2", "RGB", (41, 29))
        assert im.info["author"] == "someone" and im.info["text_line"] == ""
        assert im.info["time"] == datetime.datetime.fromtimestamp(TIME, UTC)
        assert im.info["saver"].startswith("pic2tool") and "comment" not in im.info
        np.testing.assert_array_equal(np.asarray(im.convert("RGBA")),
                                      tool_decode(files["P2SS-24-opaque"]))
    for name in ("P2SF-15-alpha", "multi-P2BI-24", "prefixed-P2SS-24-alpha"):
        with Image.open(files[name]) as im:
            assert im.mode == "RGBA", name
            np.testing.assert_array_equal(np.asarray(im), tool_decode(files[name]))
    # A 15-bit picture opens in full range.
    with Image.open(files["P2BM-15-opaque"]) as im:
        assert np.asarray(im).max() == 255


def test_image_save_p2sf_15_reads_back(tmp_path):
    rgba = picture(23, 19, 11, True)
    Image.fromarray(rgba).save(tmp_path / "x.p2", codec="P2SF", depth=15)
    with Image.open(tmp_path / "x.p2") as im:
        back = np.asarray(im)
    assert im.mode == "RGBA"
    clear = rgba[..., 3] == 0
    np.testing.assert_array_equal(back[clear], 0)
    # Depth 15 keeps the top five bits, widened again on reading.
    top = rgba[~clear][:, :3] & 0xF8
    np.testing.assert_array_equal(back[~clear][:, :3], top | (top >> 5))
    run_tool("verify", tmp_path / "x.p2")


def test_save_refuses_bad_arguments(tmp_path):
    rgb = np.zeros((4, 5, 3), np.uint8)
    cases = [
        (lambda: pic2.save(tmp_path / "a.p2", rgb, codec="PNG "), ValueError),
        (lambda: pic2.save(tmp_path / "a.p2", rgb, depth=16), ValueError),
        (lambda: pic2.save(tmp_path / "a.p2", rgb.astype(np.uint16)), TypeError),
        (lambda: pic2.save(tmp_path / "a.p2", rgb[..., :2]), ValueError),
        (lambda: pic2.save(tmp_path / "a.p2", rgb, author="\U0001F600"), ValueError),
        (lambda: pic2.save(tmp_path / "a.p2", rgb, comment="a\0b"), ValueError),
        (lambda: pic2.save(tmp_path / "a.p2", rgb, time=datetime.datetime(2020, 1, 1)),
         ValueError),
        (lambda: pic2.save(tmp_path / "a.p2", np.zeros((2, 40000, 3), np.uint8)), ValueError),
    ]
    for save, error in cases:
        with pytest.raises(error):
            save()
    assert not (tmp_path / "a.p2").exists()
    with pytest.raises(pic2.Error) as e:
        pic2.save(tmp_path / "no" / "such" / "a.p2", rgb)
    assert e.value.code == pic2.ENOENT


def test_texts_are_cut_whole(tmp_path):
    # 10 two-byte characters: 18 bytes keep nine of them, never half a one.
    pic2.save(tmp_path / "a.p2", np.zeros((1, 1, 3), np.uint8), author="漢" * 10,
              text_line="x" * 40)
    pic = pic2.open(tmp_path / "a.p2")
    assert pic.author == "漢" * 9 and pic.text_line == "x" * 30


def test_save_replaces_whole_and_keeps_links(tmp_path):
    rgb = picture(8, 6, 1, False)[..., :3]
    old = tmp_path / "old.p2"
    old.write_bytes(b"old contents")
    os.chmod(old, 0o640)
    link = tmp_path / "link.p2"
    link.symlink_to(old.name)
    pic2.save(link, rgb, codec="P2SF", time=TIME)
    assert link.is_symlink() and os.readlink(link) == "old.p2"
    assert oct(os.stat(old).st_mode & 0o777) == oct(0o640)
    np.testing.assert_array_equal(pic2.open(old).to_array()[..., :3], rgb)
    assert pic2.open(old).file_name == "link"
    assert sorted(os.listdir(tmp_path)) == ["link.p2", "old.p2"]
    # A failure leaves the old file as it was.
    before = old.read_bytes()
    with pytest.raises(ValueError):
        pic2.save(link, np.zeros((2, 40000, 3), np.uint8))
    assert old.read_bytes() == before and sorted(os.listdir(tmp_path)) == ["link.p2", "old.p2"]


def test_save_into_a_fifo_writes_in_place(tmp_path):
    fifo = tmp_path / "pipe.p2"
    os.mkfifo(fifo)
    rgb = picture(6, 5, 2, False)[..., :3]
    import threading

    got = {}
    reader = threading.Thread(target=lambda: got.update(data=fifo.read_bytes()))
    reader.start()
    pic2.save(fifo, rgb, codec="P2SS", time=TIME)
    reader.join(10)
    assert fifo.is_fifo()
    np.testing.assert_array_equal(pic2.open(got["data"]).to_array()[..., :3], rgb)
