"""libpic2.so.1 through ctypes: where the library is found, the records
and calls of pic2.h this package uses, and the library's errors.

The library is looked for, in this order, at:
  1. $PIC2_LIBRARY: the library file itself, or the folder holding it
     (a build tree's lib/ for tests);
  2. the library folder of the install this package came with (written into
     _libdir.py by `make install`);
  3. the dynamic loader's own search for the SONAME libpic2.so.1
     (LD_LIBRARY_PATH, the ld.so cache), then ctypes.util.find_library.
Only major version 1 is taken: a later major version changes the calls.

ctypes releases the GIL for the length of every call, so pictures decode on
several threads at once; the library keeps its error code and settings per
thread, and pic2_last_error() reads the calling thread's code.
"""

import ctypes
import ctypes.util
import errno as _errno
import os

SONAME = "libpic2.so.1"

# Error codes, as pic2.h numbers them.
ENOENT = 2
EACCES = 5
ENOMEM = 8
ENOSPC = 28
ESHORT = 257
EFORMAT = 258
ELIMIT = 259

_NAMES = {
    ENOENT: "ENOENT",
    EACCES: "EACCES",
    ENOMEM: "ENOMEM",
    ENOSPC: "ENOSPC",
    ESHORT: "ESHORT",
    EFORMAT: "EFORMAT",
    ELIMIT: "ELIMIT",
}

DEFAULT_MAX_PIXELS = 67108864  # PIC2_DEFAULT_MAX_PIXELS: 8192 x 8192
DECODE_FULL_RANGE = 0x1
DECODE_THREADS = 0x2

HEADER_SIZE = 124
PREFIX_SIZE = 128
MAGIC = b"P2DT"


class Pic2Header(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("magic", ctypes.c_char * 4),
        ("author", ctypes.c_char * 18),
        ("file_name", ctypes.c_char * 8),
        ("crlf1", ctypes.c_char * 2),
        ("text_line", ctypes.c_char * 30),
        ("crlf2", ctypes.c_char * 2),
        ("saver", ctypes.c_char * 30),
        ("crlf3", ctypes.c_char * 2),
        ("eof_mark", ctypes.c_uint8),
        ("zero", ctypes.c_uint8),
        ("flags", ctypes.c_uint16),
        ("user_word", ctypes.c_uint16),
        ("time", ctypes.c_uint32),
        ("data_offset", ctypes.c_uint32),
        ("depth", ctypes.c_int16),
        ("aux1", ctypes.c_int16),
        ("aux2", ctypes.c_int16),
        ("width", ctypes.c_int16),
        ("height", ctypes.c_int16),
        ("reserved", ctypes.c_uint8 * 4),
    ]


class Pic2BlockHeader(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("tag", ctypes.c_char * 4),
        ("size", ctypes.c_uint32),
        ("flags", ctypes.c_uint16),
        ("width", ctypes.c_int16),
        ("height", ctypes.c_int16),
        ("x", ctypes.c_int16),
        ("y", ctypes.c_int16),
        ("transparent", ctypes.c_uint32),
        ("reserved", ctypes.c_uint8 * 4),
    ]


assert ctypes.sizeof(Pic2Header) == 124 and ctypes.sizeof(Pic2BlockHeader) == 26

# The stream table, struct Pic2Io. Every callback carries errno across to
# the library (use_errno), which records it as the file's failure.
IO_READ = ctypes.CFUNCTYPE(ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                           use_errno=True)
IO_WRITE = ctypes.CFUNCTYPE(ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                            use_errno=True)
IO_SEEK = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_void_p, ctypes.c_int64, ctypes.c_int,
                           use_errno=True)
IO_SIZE = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_void_p, use_errno=True)
IO_SYNC = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, use_errno=True)
IO_CLOSE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, use_errno=True)


class Pic2Io(ctypes.Structure):
    _fields_ = [
        ("read", IO_READ),
        ("write", IO_WRITE),
        ("seek", IO_SEEK),
        ("size", IO_SIZE),
        ("sync", IO_SYNC),
        ("close", IO_CLOSE),
    ]


_handle = ctypes.c_void_p
_c_str = ctypes.c_char_p
_u8p = ctypes.POINTER(ctypes.c_uint8)

# name: (result, argument types). Only calls of pic2.h.
_PROTOTYPES = {
    "pic2_last_error": (ctypes.c_int16, []),
    "pic2_version": (_c_str, []),
    "pic2_strerror": (_c_str, [ctypes.c_int]),
    "pic2_header": (ctypes.POINTER(Pic2Header), [_handle]),
    "pic2_block": (ctypes.POINTER(Pic2BlockHeader), [_handle]),
    "pic2_block_offset": (ctypes.c_int32, [_handle]),
    "pic2_palette_count": (ctypes.c_int16, [_handle]),
    "pic2_palette_bits": (ctypes.c_int16, [_handle]),
    "pic2_palette_entries": (_u8p, [_handle]),
    "pic2_palette_stated": (ctypes.c_uint16, [_handle]),
    "pic2_comment": (ctypes.c_void_p, [_handle]),
    "pic2_is_prefixed": (ctypes.c_int, [_handle]),
    "pic2_error": (ctypes.c_int16, [_handle]),
    "pic2_has_codec": (ctypes.c_int, [_c_str]),
    "pic2_set_palette": (None, [ctypes.c_int16, ctypes.c_int16, _u8p]),
    "pic2_set_saver": (None, [_c_str, ctypes.c_int16, ctypes.c_int16, ctypes.c_int16,
                              ctypes.c_int16, ctypes.c_int16, ctypes.c_uint8]),
    "pic2_create": (_handle, [_c_str, _c_str, _c_str, _c_str, ctypes.c_int16]),
    "pic2_create_io": (_handle, [ctypes.POINTER(Pic2Io), ctypes.c_void_p, _c_str, _c_str,
                                 _c_str, _c_str, ctypes.c_int16]),
    "pic2_write_rgba": (ctypes.c_int, [_handle, _c_str, ctypes.c_int16, ctypes.c_int16,
                                       ctypes.c_int16, ctypes.c_int16, ctypes.c_void_p,
                                       ctypes.c_size_t, ctypes.c_int,
                                       ctypes.POINTER(ctypes.c_int)]),
    "pic2_close": (ctypes.c_int, [_handle]),
    "pic2_set_time": (None, [_handle, ctypes.c_uint32]),
    "pic2_abandon": (None, [_handle]),
    "pic2_set_file_name": (None, [_handle, _c_str]),
    "pic2_open": (_handle, [_c_str]),
    "pic2_open_memory": (_handle, [ctypes.c_void_p, ctypes.c_size_t]),
    "pic2_open_io": (_handle, [ctypes.POINTER(Pic2Io), ctypes.c_void_p]),
    "pic2_first_block": (ctypes.c_int, [_handle]),
    "pic2_next_block": (ctypes.c_int, [_handle]),
    "pic2_canvas_size": (ctypes.c_int, [_handle, ctypes.POINTER(ctypes.c_int32),
                                        ctypes.POINTER(ctypes.c_int32)]),
    "pic2_decode_rgba": (ctypes.c_int, [_handle, ctypes.c_void_p, ctypes.c_size_t,
                                        ctypes.c_uint, ctypes.c_int64]),
}


def _candidates():
    given = os.environ.get("PIC2_LIBRARY")
    if given:
        # Only what was asked for: a test pointing at a build tree must not
        # quietly get an installed library instead.
        yield os.path.join(given, SONAME) if os.path.isdir(given) else given
        return
    try:
        from . import _libdir  # written by `make install`
        yield os.path.join(os.path.dirname(os.path.abspath(__file__)), _libdir.RELATIVE, SONAME)
    except ImportError:
        pass
    yield SONAME
    found = ctypes.util.find_library("pic2")
    if found and found.startswith("libpic2.so.1"):
        yield found


def _load():
    tried = []
    for path in _candidates():
        if os.sep in path and not os.path.exists(path):
            tried.append(f"{path}: no such file")
            continue
        try:
            lib = ctypes.CDLL(path)
        except OSError as e:
            tried.append(str(e))
            continue
        missing = [name for name in _PROTOTYPES if not hasattr(lib, name)]
        if missing:
            tried.append(f"{path}: an older libpic2 without {', '.join(missing[:3])}")
            continue
        for name, (restype, argtypes) in _PROTOTYPES.items():
            fn = getattr(lib, name)
            fn.restype = restype
            fn.argtypes = argtypes
        return lib
    raise ImportError("pic2: cannot load " + SONAME + " (set PIC2_LIBRARY to the library or "
                      "its folder): " + "; ".join(tried))


lib = _load()


def code_name(code):
    """The symbolic name of a library code: 'EFORMAT', or a host errno
    name ('EIO') for a host error number passed through."""
    if code in _NAMES:
        return _NAMES[code]
    host = code - 1000 if code - 1000 in _NAMES else code
    return _errno.errorcode.get(host, f"E{code}")


def strerror(code):
    return lib.pic2_strerror(code).decode("utf-8", "replace")


class Error(OSError):
    """A failure the library reported: code (its number), name ('EFORMAT')
    and words ('format unknown or invalid'), and the file concerned when
    there is one. An OSError, as Pillow's own decoders raise."""

    def __init__(self, code, filename=None, detail=None):
        self.code = int(code)
        self.name = code_name(self.code)
        self.words = strerror(self.code)
        self.detail = detail
        super().__init__(self.code, self.words)
        self.filename = filename

    def __str__(self):
        where = f"{os.fsdecode(self.filename)}: " if self.filename not in (None, "") else ""
        more = f" ({self.detail})" if self.detail else ""
        return f"{where}{self.words}{more} [{self.name}, {self.code}]"

    def __reduce__(self):
        return (type(self), (self.code, self.filename, self.detail))


def failure(handle=None, filename=None, detail=None):
    """The Error for the call that just failed on this thread: the handle's
    own code when it recorded one."""
    code = lib.pic2_error(handle) if handle else 0
    if code == 0:
        code = lib.pic2_last_error()
    if code == 0:
        code = EFORMAT
    return Error(code, filename, detail)
