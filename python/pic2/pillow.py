"""The Pillow plugin for PIC2: importing this module registers it.

    import pic2.pillow
    from PIL import Image
    im = Image.open("photo.p2")     # RGBA, or RGB when every pixel is opaque
    im.info["author"], im.info["time"]
    im.save("small.p2", codec="P2SF", depth=15, author="someone")

Pictures open in full range (15-bit colour widened so that 31 gives 255),
as the desktop loader shows them. im.info holds author, text_line, saver,
time (a UTC datetime) and, when the file has one, comment. Saving takes
the keywords of pic2.save: codec, depth, author, text_line, saver,
comment, time, file_name.
"""

from PIL import Image, ImageFile

import pic2

FORMAT = "PIC2"
MIME = "image/x-pic2"
EXTENSIONS = [".p2"]

# The canvas Image.open accepts; Pillow's own bomb check comes on top.
MAX_PIXELS = pic2.DEFAULT_MAX_PIXELS


def _accept(prefix):
    # The signature may stand at 128, behind a prefix, beyond the 16 bytes
    # Pillow hands to this check: _open looks for itself and refuses other
    # files with SyntaxError, which sends Pillow on to the next format.
    return True


def _covers_opaquely(pic):
    """True when the block layout alone shows every pixel is opaque: one
    block covers the canvas and no block has a transparent colour."""
    known = [b for b in pic.blocks if b.known]
    if any(b.transparent is not None for b in known):
        return False
    return any(b.x <= 0 and b.y <= 0 and b.x + b.width >= pic.width
               and b.y + b.height >= pic.height for b in known)


class Pic2ImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "PIC2 image"

    def _open(self):
        head = self.fp.read(pic2._lib.PREFIX_SIZE + 4)
        if head[:4] != pic2._lib.MAGIC and head[pic2._lib.PREFIX_SIZE:] != pic2._lib.MAGIC:
            raise SyntaxError("not a PIC2 file")
        self.fp.seek(0)
        pic = pic2.open(self.fp, max_pixels=MAX_PIXELS)
        if getattr(self, "filename", None):
            pic.filename = self.filename if isinstance(self.filename, str) else None
        if pic.width <= 0 or pic.height <= 0:
            raise pic2.Error(pic2.EFORMAT, pic.filename,
                             f"an empty canvas, {pic.width} x {pic.height}, which Pillow "
                             "cannot hold")
        self._pic = pic
        self._rgba = None
        opaque = _covers_opaquely(pic)
        if not opaque:
            # Whether any pixel is transparent shows only in the pixels.
            self._rgba = pic._decode(True)
            opaque = pic2._opaque(self._rgba)
        mode = "RGB" if opaque else "RGBA"
        if isinstance(getattr(type(self), "mode", None), property):
            self._mode = mode
        else:
            self.mode = mode
        self._size = (pic.width, pic.height)
        self.info.update({"author": pic.author, "text_line": pic.text_line, "saver": pic.saver,
                          "time": pic.time})
        if pic.comment is not None:
            self.info["comment"] = pic.comment
        self.tile = []

    def load(self):
        if self._pic is not None:
            rgba = self._rgba if self._rgba is not None else self._pic._decode(True)
            self.im = Image.core.new(self.mode, self.size)
            self.frombytes(bytes(rgba), "raw", "RGBA" if self.mode == "RGBA" else "RGBX")
            self._pic = None
            self._rgba = None
            if getattr(self, "_exclusive_fp", False) and getattr(
                    self, "_close_exclusive_fp_after_loading", True):
                self.fp.close()
            self.fp = None
        return Image.Image.load(self)


def _save(im, fp, filename):
    info = im.encoderinfo
    keywords = {k: info[k] for k in ("author", "text_line", "saver", "comment", "time",
                                     "file_name") if k in info}
    pic2.save(fp, im, codec=info.get("codec", "P2SS"), depth=info.get("depth", 24), **keywords)


def register():
    Image.register_open(FORMAT, Pic2ImageFile, _accept)
    Image.register_save(FORMAT, _save)
    Image.register_extensions(FORMAT, EXTENSIONS)
    Image.register_mime(FORMAT, MIME)


register()
