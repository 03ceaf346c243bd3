"""PIC2 images for Python, through the PIC2 library (libpic2.so.1).

    import pic2
    with pic2.open("photo.p2") as pic:
        print(pic.width, pic.height, pic.author, pic.time)
        rgba = pic.to_array()              # numpy, height x width x 4, uint8
    pic2.save("copy.p2", rgba, codec="P2SF", depth=15, author="someone")

    import pic2.pillow                     # Image.open("photo.p2") works now

Header texts are stored in Shift_JIS (the Windows code page 932) and come
out as str; the time is a UTC datetime. Failures raise pic2.Error, an
OSError carrying the library's code, its name and its English words.
"""

import collections
import ctypes
import datetime
import errno as _errno
import io as _io
import os
import stat
import tempfile
import warnings

from . import _lib
from ._lib import (DEFAULT_MAX_PIXELS, EACCES, EFORMAT, ELIMIT, ENOENT, ENOMEM, ENOSPC, ESHORT,
                   Error)

__all__ = [
    "open", "save", "register_pillow", "Picture", "Block", "Error", "library_version",
    "DEFAULT_MAX_PIXELS", "CODECS", "ENOENT", "EACCES", "ENOMEM", "ENOSPC", "ESHORT", "EFORMAT",
    "ELIMIT",
]

__version__ = "1.1.0"

CODECS = ("P2SS", "P2SF", "P2BM", "P2BI")
TEXT_ENCODING = "cp932"
MAX_SIDE = 32767  # block sizes are 16-bit signed
_SAVER = "pic2 for Python " + __version__

_builtin_open = open


def library_version():
    """The version of the libpic2 in use, "MAJOR.MINOR.PATCH"."""
    return _lib.lib.pic2_version().decode("ascii", "replace")


Block = collections.namedtuple("Block", "tag known offset size x y width height transparent")
Block.__doc__ = """One block of a file, as its header says. tag is a str of
four characters; for a block of an unknown tag (known False) only tag,
offset and size are read, the rest is 0. transparent is the block's
transparent colour value, or None."""


def _field_text(raw):
    # Fixed-width header text: space padded, no terminator.
    return raw.rstrip(b" ").decode(TEXT_ENCODING, "replace")


def _read_limit(max_pixels):
    # The most bytes a file within the pixel limit can take, generously:
    # a few bytes must not make us read gigabytes from a stream.
    return 8 * max_pixels + (16 << 20)


def _read_stream(f, limit, name):
    chunks = []
    total = 0
    while True:
        chunk = f.read(min(1 << 20, limit + 1 - total))
        if chunk is None:
            raise Error(EFORMAT, name, "the stream is non-blocking and has no data ready")
        if not chunk:
            break
        chunks.append(bytes(chunk))
        total += len(chunk)
        if total > limit:
            raise Error(ELIMIT, name, f"more than {limit} bytes, more than a file within the "
                        "pixel limit can hold")
    return b"".join(chunks)


class _Handle:
    """An open read handle, closed on leaving the with block."""

    def __init__(self, handle, keep=None):
        self.h = handle
        self.keep = keep  # what the handle reads from must outlive it

    def __enter__(self):
        return self.h

    def __exit__(self, *exc):
        _lib.lib.pic2_close(self.h)
        self.h = None


def _open_memory(data, name):
    h = _lib.lib.pic2_open_memory(data, len(data))
    if not h:
        raise _lib.failure(None, name)
    return _Handle(h, data)


def _canvas(h, name):
    w = ctypes.c_int32()
    hh = ctypes.c_int32()
    if _lib.lib.pic2_canvas_size(h, ctypes.byref(w), ctypes.byref(hh)) != 0:
        raise _lib.failure(h, name)
    return w.value, hh.value


class Picture:
    """A PIC2 file read by pic2.open: its header fields, palette, comment
    and blocks; to_array() and to_image() decode its pixels.

    The whole file is held in memory (bytes and file objects) or read
    again from its path when the pixels are decoded; a Picture may be
    decoded from several threads at once."""

    def __init__(self, source, max_pixels=DEFAULT_MAX_PIXELS):
        if max_pixels is None or max_pixels <= 0:
            max_pixels = DEFAULT_MAX_PIXELS
        self.max_pixels = int(max_pixels)
        self._path = None
        self._data = None
        if isinstance(source, (str, os.PathLike)):
            self._path = os.fsencode(source)
            self.filename = os.fsdecode(source)
            try:
                regular = stat.S_ISREG(os.stat(self._path).st_mode)
            except OSError:
                regular = True  # the library names the failure
            if not regular:
                # A FIFO or a device is read once, as far as a file within
                # the limit can reach: it cannot be read again, nor sought.
                self._data = self._file_bytes()
                self._path = None
        elif isinstance(source, (bytes, bytearray, memoryview)):
            # A copy of a mutable buffer: the library reads it while it
            # decodes, and the caller may change it meanwhile.
            self._data = bytes(source)
            self.filename = None
        elif hasattr(source, "read"):
            name = getattr(source, "name", None)
            self.filename = name if isinstance(name, str) else None
            self._data = _read_stream(source, _read_limit(self.max_pixels), self.filename)
        else:
            raise TypeError("pic2.open takes a path, bytes or a binary file object, not "
                            + type(source).__name__)
        with self._open_handle() as h:
            self._read_metadata(h)

    # --- opening ---

    def _open_handle(self):
        lib = _lib.lib
        if self._data is not None:
            return _open_memory(self._data, self.filename)
        h = lib.pic2_open(self._path)
        if not h:
            raise _lib.failure(None, self.filename)
        return _Handle(h)

    def _read_metadata(self, h):
        lib = _lib.lib
        hd = lib.pic2_header(h).contents
        self.author = _field_text(hd.author)
        self.file_name = _field_text(hd.file_name)
        self.text_line = _field_text(hd.text_line)
        self.saver = _field_text(hd.saver)
        self.time = datetime.datetime.fromtimestamp(hd.time, datetime.timezone.utc)
        self.timestamp = hd.time
        self.depth = hd.depth
        self.flags = hd.flags
        self.user_word = hd.user_word
        self.aux1 = hd.aux1
        self.aux2 = hd.aux2
        self.data_offset = hd.data_offset
        self.header_width = hd.width
        self.header_height = hd.height
        self.prefixed = bool(lib.pic2_is_prefixed(h))

        count = max(0, lib.pic2_palette_count(h))
        entries = lib.pic2_palette_entries(h)
        raw = ctypes.string_at(entries, 3 * count) if count and entries else b""
        self.palette = [tuple(raw[3 * i:3 * i + 3]) for i in range(count)]
        self.palette_bits = lib.pic2_palette_bits(h)
        self.palette_stated = lib.pic2_palette_stated(h)

        # The comment area is what lies between the palette record and the
        # first block; a file made without a comment has none at all.
        palette_end = _lib.HEADER_SIZE + (3 + 3 * self.palette_stated if self.flags & 1 else 0)
        self.comment = None
        text = lib.pic2_comment(h)
        if self.data_offset > palette_end and text:
            self.comment = ctypes.string_at(text).decode(TEXT_ENCODING, "replace").replace(
                "\r\n", "\n")

        self.width, self.height = _canvas(h, self.filename)

        blocks = []
        r = lib.pic2_first_block(h)
        while r > 0:
            b = lib.pic2_block(h).contents
            offset = lib.pic2_block_offset(h)
            tag = bytes(b.tag).decode("latin-1")
            if r == 1:
                blocks.append(Block(tag, True, offset, b.size, b.x, b.y, b.width, b.height,
                                    b.transparent if b.flags & 1 else None))
            else:
                blocks.append(Block(tag, False, offset, b.size, 0, 0, 0, 0, None))
            r = lib.pic2_next_block(h)
        if r < 0:
            raise _lib.failure(h, self.filename, f"block {len(blocks) + 1}")
        self.blocks = blocks

    # --- pixels ---

    def _file_bytes(self):
        if self._data is not None:
            return self._data
        if self._path is None:
            raise ValueError("pic2: the Picture is closed")
        try:
            with _builtin_open(self._path, "rb") as f:
                return _read_stream(f, _read_limit(self.max_pixels), self.filename)
        except Error:
            raise
        except OSError as e:
            raise _host_error(e, self.filename) from e

    def _decode(self, full_range):
        """The picture as r, g, b, a bytes, row after row."""
        lib = _lib.lib
        # The file is decoded from bytes held here, so that the canvas it is
        # decoded onto is the one measured, whatever happens to the file.
        data = self._file_bytes()
        with _open_memory(data, self.filename) as h:
            # The handle keeps this canvas, and the decode composes onto it.
            w, hh = _canvas(h, self.filename)
            if (w, hh) != (self.width, self.height):
                raise Error(EFORMAT, self.filename, "the file changed since it was opened")
            if w * hh > self.max_pixels:
                raise Error(ELIMIT, self.filename,
                            f"{w} x {hh} pixels, more than the limit of {self.max_pixels}")
            rgba = bytearray(max(1, w * hh * 4))
            address = ctypes.addressof((ctypes.c_uint8 * len(rgba)).from_buffer(rgba))
            # A picture of several blocks (pic2tool's bands) is decoded on every
            # CPU the process may use; ctypes lets go of the GIL meanwhile.
            flags = _lib.DECODE_THREADS | (_lib.DECODE_FULL_RANGE if full_range else 0)
            if lib.pic2_decode_rgba(h, address, 4 * w, flags, self.max_pixels) != 0:
                raise _lib.failure(h, self.filename)
        del rgba[w * hh * 4:]
        return rgba

    def to_array(self, full_range=True):
        """The composed picture as a numpy array, height x width x 4 uint8
        (r, g, b, a). Places no block covers and transparent pixels are
        0, 0, 0, 0. 15-bit colour is widened to full range (31 gives 255)
        unless full_range is False, which gives the converter's samples
        (31 gives 248)."""
        import numpy

        rgba = self._decode(full_range)
        return numpy.frombuffer(rgba, dtype=numpy.uint8).reshape(self.height, self.width, 4)

    def to_image(self, full_range=True):
        """The composed picture as a Pillow image: RGBA, or RGB when every
        pixel is opaque."""
        from PIL import Image

        rgba = self._decode(full_range)
        size = (self.width, self.height)
        if _opaque(rgba):
            return Image.frombuffer("RGBA", size, bytes(rgba), "raw", "RGBA", 0, 1).convert("RGB")
        return Image.frombuffer("RGBA", size, bytes(rgba), "raw", "RGBA", 0, 1).copy()

    # --- the rest ---

    def close(self):
        """Lets go of the file's bytes; the fields stay, the pixels are gone."""
        self._data = None
        self._path = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return (f"<pic2.Picture {self.width}x{self.height} depth {self.depth}, "
                f"{len(self.blocks)} block(s)>")


def _opaque(rgba):
    return rgba[3::4].count(255) == len(rgba) // 4


def open(source, max_pixels=DEFAULT_MAX_PIXELS):
    """Reads a PIC2 file's header, palette, comment and block list from a
    path, bytes or a binary file object (read from its position to its
    end). max_pixels bounds the canvas decoded later (default 8192 x 8192)."""
    return Picture(source, max_pixels)


# --- writing ---


def _header_text(value, field, width):
    if value is None:
        return b""
    if isinstance(value, (bytes, bytearray)):
        raw = bytes(value)
    else:
        try:
            raw = str(value).encode(TEXT_ENCODING)
        except UnicodeEncodeError as e:
            raise ValueError(f"pic2: the {field} holds a character Shift_JIS has no code "
                             f"for: {value!r}") from e
        if width:
            # Cut to the field without splitting a two-byte character.
            out = b""
            for ch in str(value):
                enc = ch.encode(TEXT_ENCODING)
                if len(out) + len(enc) > width:
                    break
                out += enc
            raw = out
    if b"\0" in raw:
        raise ValueError(f"pic2: the {field} holds a NUL character")
    return raw


def _default_author():
    user = os.environ.get("PIC2_USER")
    if not user:
        return b""
    return _header_text(user.encode(TEXT_ENCODING, "replace").decode(TEXT_ENCODING), "author",
                        18)


def _timestamp(time):
    if time is None:
        return None
    if isinstance(time, datetime.datetime):
        if time.tzinfo is None:
            raise ValueError("pic2: give the time as an aware datetime (tzinfo=timezone.utc)")
        seconds = int(time.timestamp())
    else:
        seconds = int(time)
    if not 0 <= seconds <= 0xFFFFFFFF:
        raise ValueError("pic2: the time must lie between 1970 and 2106")
    return seconds


def _pixels_of(pixels):
    """(bytes-like, width, height, channels) of a numpy array or a Pillow
    image."""
    if hasattr(pixels, "mode") and hasattr(pixels, "tobytes") and hasattr(pixels, "size"):
        alpha = pixels.mode in ("RGBA", "LA", "PA", "RGBa", "La") or (
            "transparency" in getattr(pixels, "info", {}))
        mode = "RGBA" if alpha else "RGB"
        im = pixels if pixels.mode == mode else pixels.convert(mode)
        w, h = im.size
        return im.tobytes(), w, h, len(mode)
    import numpy

    arr = numpy.asarray(pixels)
    if arr.dtype != numpy.uint8:
        raise TypeError(f"pic2: pixels must be uint8, not {arr.dtype}")
    if arr.ndim != 3 or arr.shape[2] not in (3, 4):
        raise ValueError(f"pic2: pixels must be height x width x 3 or 4, not {arr.shape}")
    arr = numpy.ascontiguousarray(arr)
    return arr, arr.shape[1], arr.shape[0], arr.shape[2]


class _MemoryStream:
    """A Pic2Io over memory: what the library writes lands in buf."""

    def __init__(self):
        self.buf = _io.BytesIO()
        self.exc = None

        def write(user, data, count):
            try:
                self.buf.write(ctypes.string_at(data, count))
                return count
            except BaseException as e:  # reported after the call
                self.exc = e
                ctypes.set_errno(_errno.EIO)
                return -1

        def seek(user, offset, whence):
            try:
                return self.buf.seek(offset, whence)
            except BaseException as e:
                self.exc = e
                ctypes.set_errno(_errno.EINVAL)
                return -1

        self.table = _lib.Pic2Io()
        self.table.write = _lib.IO_WRITE(write)
        self.table.seek = _lib.IO_SEEK(seek)


def _host_error(e, name):
    code = {_errno.ENOENT: ENOENT, _errno.ENOTDIR: ENOENT, _errno.EACCES: EACCES,
            _errno.EPERM: EACCES, _errno.EROFS: EACCES, _errno.ENOSPC: ENOSPC,
            _errno.ENOMEM: ENOMEM}.get(e.errno)
    if code is None:
        code = e.errno + 1000 if e.errno in (ENOENT, EACCES, ENOMEM, ENOSPC) else e.errno
    return Error(code or EFORMAT, name, e.strerror)


def _write_file(create, tag, pixels, time, file_name, name):
    """Creates the file through create(), writes the one block and closes
    it; raises Error on any failure."""
    lib = _lib.lib
    data, w, h, channels = _pixels_of(pixels)
    if not (0 <= w <= MAX_SIDE and 0 <= h <= MAX_SIDE):
        raise ValueError(f"pic2: {w} x {h} pixels; a side may have at most {MAX_SIDE}")
    handle = create()
    if not handle:
        raise _lib.failure(None, name)
    if file_name is not None:
        lib.pic2_set_file_name(handle, file_name)
    dropped = ctypes.c_int(0)
    address = ctypes.c_char_p(data) if isinstance(data, bytes) else data.ctypes.data
    if lib.pic2_write_rgba(handle, tag, 0, 0, w, h, address, w * channels, channels,
                           ctypes.byref(dropped)) != 0:
        err = _lib.failure(handle, name)
        lib.pic2_abandon(handle)
        raise err
    if time is not None:
        lib.pic2_set_time(handle, time)
    if lib.pic2_close(handle) != 0:
        raise _lib.failure(None, name)
    if dropped.value:
        warnings.warn(f"pic2: {name or 'the picture'}: every colour value is in use, so there "
                      "is none left for transparency: alpha was dropped", stacklevel=3)


def save(target, pixels, codec="P2SS", depth=24, author=None, text_line="", saver=None,
         comment=None, time=None, *, file_name=None, user_word=0):
    """Writes pixels (a numpy array height x width x 3 or 4 of uint8, r, g,
    b[, a], or a Pillow image) as a PIC2 file of one block at 0, 0.

    target is a path or a binary file object. A path gets its file only
    when all of it was written (made in a new folder beside it, then moved
    onto its name; a symbolic link keeps pointing where it did); a FIFO or
    a device is written in place. codec is P2SS, P2SF, P2BM or P2BI;
    depth 15 keeps the top five bits of each sample. Pixels of alpha 0 get
    a colour value no other pixel has, which becomes the block's
    transparent colour; other alpha values are stored opaque. Texts are
    str (stored in Shift_JIS, cut to their fields without splitting a
    character: author 18 bytes, text_line and saver 30) or bytes stored as
    given. author defaults to $PIC2_USER; time (an aware datetime or
    seconds since 1970) to the moment of writing ($SOURCE_DATE_EPOCH when
    set); the header's 8-byte name field to the target's name up to its
    first dot, or file_name (bytes or str, stored as given)."""
    lib = _lib.lib
    tag = codec.encode("ascii") if isinstance(codec, str) else bytes(codec)
    if len(tag) != 4 or not lib.pic2_has_codec(tag):
        raise ValueError(f"pic2: codec must be one of {', '.join(CODECS)}, not {codec!r}")
    if depth not in (15, 24):
        raise ValueError(f"pic2: depth must be 15 or 24, not {depth!r}")
    author_b = _default_author() if author is None else _header_text(author, "author", 18)
    text_b = _header_text(text_line, "text line", 30)
    saver_b = _header_text(_SAVER if saver is None else saver, "saver", 30)
    comment_b = None if comment is None else _header_text(comment, "comment", 0)
    name_b = None if file_name is None else _header_text(file_name, "file name", 8)
    seconds = _timestamp(time)
    # The settings belong to this thread and stay until changed.
    lib.pic2_set_saver(saver_b, depth, -1, -1, 0, 0, 0)
    lib.pic2_set_palette(0, 0, None)

    def through_memory(own_name):
        stream = _MemoryStream()
        try:
            _write_file(lambda: lib.pic2_create_io(ctypes.byref(stream.table), None, own_name,
                                                   text_b, comment_b, author_b, user_word),
                        tag, pixels, seconds, name_b, name)
        except Error as e:
            if stream.exc is not None:
                raise e from stream.exc
            raise
        return stream.buf.getvalue()

    if not isinstance(target, (str, bytes, os.PathLike)):
        if not hasattr(target, "write"):
            raise TypeError("pic2.save takes a path or a binary file object, not "
                            + type(target).__name__)
        n = getattr(target, "name", None)
        name = n if isinstance(n, str) else None
        own = os.path.basename(os.fsencode(n)) if isinstance(n, (str, bytes)) else None
        target.write(through_memory(own))
        return
    path = os.fsencode(target)
    name = os.fsdecode(path)
    try:
        st = os.stat(path)
    except FileNotFoundError:
        st = None
    except OSError as e:
        raise _host_error(e, name) from e
    if st is not None and not stat.S_ISREG(st.st_mode):
        data = through_memory(os.path.basename(path))
        try:
            with _builtin_open(path, "wb") as f:
                f.write(data)
        except OSError as e:
            raise _host_error(e, name) from e
        return
    real = os.path.realpath(path)
    try:
        work = tempfile.mkdtemp(prefix=b".pic2-", dir=os.path.dirname(real))
    except OSError as e:
        raise _host_error(e, name) from e
    temp = os.path.join(work, os.path.basename(path))
    try:
        _write_file(lambda: lib.pic2_create(temp, text_b, comment_b, author_b, user_word), tag,
                    pixels, seconds, name_b, name)
        try:
            fd = os.open(temp, os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
            if st is not None:
                os.chmod(temp, stat.S_IMODE(st.st_mode))
            os.replace(temp, real)
        except OSError as e:
            raise _host_error(e, name) from e
    finally:
        if os.path.lexists(temp):
            os.unlink(temp)
        os.rmdir(work)


def register_pillow():
    """Registers the Pillow plugin: Image.open reads PIC2 files and
    Image.save writes them (the same as `import pic2.pillow`)."""
    from . import pillow

    pillow.register()
