// Qt image plugin for PIC2 images (libqpic2.so in Qt's imageformats folder).
//
// Reading composes the blocks the way `pic2tool decode --full-range` does:
// onto a canvas of the header's width x height (the blocks' extent where
// the header gives none), later blocks over earlier ones, a block's
// transparent colour and the places no block covers left transparent,
// 15-bit colour widened to full range (31 gives 255). The image is
// Format_ARGB32, or Format_RGB32 when every pixel is opaque. The header's
// texts become the image's text keys under the names pic2tool gives them in
// PNG files: Author, Title (the text line), Software (the saver), Comment
// and Creation Time ("2020-09-13T12:26:40Z").
//
// Writing makes a file of one block at 0, 0: QImageWriter::setSubType picks
// the codec (P2SS by default, P2SF, P2BM, P2BI); the depth is 15 for images
// of 5 bits a sample or less (Format_RGB555, Format_RGB444, ...) and 24
// otherwise, and the text key "Depth" ("15" or "24", through
// QImageWriter::setText) overrides it. The image's texts and the writer's
// give the header's fields under the same names.
//
// The library is carried inside the module, so that it loads into any Qt
// program without libpic2 on the library path.
#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QFileDevice>
#include <QtCore/QFileInfo>
#include <QtCore/QIODevice>
#include <QtCore/QLoggingCategory>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QSize>
#include <QtCore/QStringDecoder>
#include <QtCore/QStringEncoder>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtGui/QImage>
#include <QtGui/QImageIOHandler>
#include <QtGui/QImageIOPlugin>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "pic2lib/pic2.h"

Q_LOGGING_CATEGORY(lcPic2, "qt.imageformats.pic2", QtWarningMsg)

namespace {

constexpr qint64 kMaxPixels = PIC2_DEFAULT_MAX_PIXELS;
// The most bytes read from a sequential device: more than any file within
// the pixel limit can hold, so that an endless stream is refused.
constexpr qint64 kMaxStreamBytes = 8 * kMaxPixels + (qint64(16) << 20);
constexpr int kMaxSide = 32767;
constexpr const char* kTextEncoding = "windows-31j";  // Shift_JIS as DOS and Windows have it

bool has_signature(const QByteArray& head) {
    return head.startsWith("P2DT") || head.mid(PIC2_PREFIX_SIZE, 4) == "P2DT";
}

// --- Shift_JIS text of the header ---

QString from_sjis(const QByteArray& bytes) {
    QStringDecoder decode(kTextEncoding);
    if (!decode.isValid()) decode = QStringDecoder("Shift_JIS");
    if (!decode.isValid()) return QString::fromLatin1(bytes);
    return decode(bytes);
}

// The text in Shift_JIS, cut to width bytes (0: no limit) without splitting
// a character; nullopt when a character has no code there.
std::optional<QByteArray> to_sjis(const QString& text, int width) {
    QStringEncoder encode(kTextEncoding);
    if (!encode.isValid()) encode = QStringEncoder("Shift_JIS");
    QByteArray out;
    for (qsizetype i = 0; i < text.size();) {
        const qsizetype n = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        QByteArray ch;
        if (encode.isValid()) {
            ch = encode(text.mid(i, n));
            if (encode.hasError()) return std::nullopt;
        } else if (text.at(i).unicode() < 0x80) {
            ch = text.mid(i, 1).toLatin1();
        } else {
            return std::nullopt;
        }
        if (width > 0 && out.size() + ch.size() > width) break;
        out += ch;
        i += n;
    }
    if (out.contains('\0')) return std::nullopt;
    return out;
}

// A fixed-width header field without its space padding.
QByteArray field(const char* f, int width) {
    int n = 0;
    while (n < width && f[n] != '\0') ++n;
    while (n > 0 && f[n - 1] == ' ') --n;
    return QByteArray(f, n);
}

QString time_text(uint32_t t) {
    return QDateTime::fromSecsSinceEpoch(qint64(t), Qt::UTC)
        .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
}

std::optional<uint32_t> parse_time(const QString& text) {
    QDateTime t = QDateTime::fromString(text.trimmed(), Qt::ISODate);
    if (!t.isValid()) t = QDateTime::fromString(text.trimmed(), Qt::RFC2822Date);
    if (!t.isValid()) return std::nullopt;
    if (t.timeSpec() == Qt::LocalTime) t.setTimeSpec(Qt::UTC);
    const qint64 s = t.toSecsSinceEpoch();
    if (s < 0 || s > qint64(UINT32_MAX)) return std::nullopt;
    return uint32_t(s);
}

// --- The library's stream on a QIODevice, from the device's position at
// the start (a picture inside a larger file reads as one of its own) ---

struct DeviceStream {
    QIODevice* device = nullptr;
    qint64 base = 0;
    // A position past the device's end, where reads find nothing: QIODevice
    // refuses to move there, the library may ask to.
    qint64 beyond = -1;
};

long stream_read(void* user, void* buf, size_t count) {
    auto* s = static_cast<DeviceStream*>(user);
    if (s->beyond >= 0) return 0;
    const qint64 n =
        s->device->read(static_cast<char*>(buf), qint64(std::min<size_t>(count, 1u << 30)));
    if (n < 0) {
        errno = EIO;
        return -1;
    }
    return long(n);
}

int64_t stream_seek(void* user, int64_t offset, int whence) {
    auto* s = static_cast<DeviceStream*>(user);
    const qint64 end = s->device->size();
    qint64 from = 0;
    if (whence == SEEK_SET)
        from = s->base;
    else if (whence == SEEK_CUR)
        from = s->beyond >= 0 ? s->beyond : s->device->pos();
    else if (whence == SEEK_END)
        from = end;
    else
        return errno = EINVAL, -1;
    if (offset > INT64_MAX - from || from + offset < s->base) {
        errno = EINVAL;
        return -1;
    }
    const qint64 to = from + offset;
    s->beyond = to > end ? to : -1;
    if (to <= end && !s->device->seek(to)) {
        errno = EIO;
        return -1;
    }
    return to - s->base;
}

int64_t stream_size(void* user) {
    auto* s = static_cast<DeviceStream*>(user);
    return s->device->size() - s->base;
}

// What the library writes, gathered in memory and handed to the device
// only when the file is complete.
long memory_write(void* user, const void* buf, size_t count) {
    auto* b = static_cast<QBuffer*>(user);
    const qint64 n = b->write(static_cast<const char*>(buf), qint64(count));
    if (n < 0) {
        errno = ENOMEM;
        return -1;
    }
    return long(n);
}

int64_t memory_seek(void* user, int64_t offset, int whence) {
    auto* b = static_cast<QBuffer*>(user);
    const qint64 from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? b->pos() : b->size();
    if (from + offset < 0 || !b->seek(from + offset)) {
        errno = EINVAL;
        return -1;
    }
    return from + offset;
}

// The library's words for a code.
const char* words(int code) {
    return pic2_strerror(code);
}

// The code of a failure: the handle's own when it has one.
int failure_code(const Pic2File* h) {
    const int code = h ? pic2_error(h) : 0;
    return code ? code : pic2_last_error();
}

class Pic2Handler : public QImageIOHandler {
  public:
    bool canRead() const override {
        if (!device() || !canRead(device())) return false;
        setFormat("pic2");
        return true;
    }

    static bool canRead(QIODevice* device) {
        return device->isReadable() && has_signature(device->peek(PIC2_PREFIX_SIZE + 4));
    }

    bool read(QImage* image) override;
    bool write(const QImage& image) override;

    bool supportsOption(ImageOption option) const override {
        return option == Size || option == ImageFormat || option == SubType ||
               option == SupportedSubTypes || option == Description;
    }

    QVariant option(ImageOption option) const override;
    void setOption(ImageOption option, const QVariant& value) override {
        if (option == SubType) sub_type_ = value.toByteArray().toUpper();
        if (option == Description) description_ = value.toString();
    }

  private:
    // A read handle on the device: through the stream for a random-access
    // device, from the bytes read into memory for a sequential one.
    Pic2File* open_for_reading() const;
    // The device's bytes from the picture's start into data_, bounded.
    bool read_all() const;
    void close_reading(Pic2File* h) const;
    QMap<QString, QString> written_texts(const QImage& image) const;

    mutable DeviceStream stream_;
    mutable bool started_ = false;
    mutable QByteArray data_;  // the bytes read from the device, when from_memory_
    mutable bool from_memory_ = false;
    mutable std::optional<QSize> size_;
    QByteArray sub_type_ = "P2SS";
    QString description_;
};

Pic2File* Pic2Handler::open_for_reading() const {
    QIODevice* d = device();
    if (!d || !d->isReadable()) return nullptr;
    if (!started_) {
        started_ = true;
        from_memory_ = d->isSequential();
        stream_.device = d;
        stream_.base = from_memory_ ? 0 : d->pos();
        if (from_memory_ && !read_all()) return nullptr;
    }
    Pic2File* h = nullptr;
    if (from_memory_) {
        h = pic2_open_memory(data_.constData(), size_t(data_.size()));
    } else {
        stream_.beyond = -1;
        Pic2Io io{};
        io.read = stream_read;
        io.seek = stream_seek;
        io.size = stream_size;
        h = pic2_open_io(&io, &stream_);
    }
    if (!h) qCWarning(lcPic2, "cannot read the file: %s", words(pic2_last_error()));
    return h;
}

bool Pic2Handler::read_all() const {
    QIODevice* d = device();
    if (!d->isSequential()) d->seek(stream_.base);
    data_.clear();
    while (data_.size() <= kMaxStreamBytes) {
        const QByteArray chunk = d->read(1 << 20);
        if (chunk.isEmpty() && (!d->isSequential() || !d->waitForReadyRead(5000))) break;
        data_ += chunk;
    }
    if (data_.size() > kMaxStreamBytes) {
        qCWarning(lcPic2,
                  "the stream holds more than %lld bytes, more than a picture within "
                  "the limit can take",
                  kMaxStreamBytes);
        data_.clear();
        return false;
    }
    return true;
}

void Pic2Handler::close_reading(Pic2File* h) const {
    pic2_close(h);
    // Others asking the device next find it where the picture starts.
    if (device() && !device()->isSequential()) device()->seek(stream_.base);
}

// The header's texts under the keys pic2tool gives its PNG text chunks.
QList<std::pair<QString, QString>> header_texts(Pic2File* h) {
    const Pic2Header* hd = pic2_header(h);
    QList<std::pair<QString, QString>> texts;
    const auto add = [&](const char* key, const QByteArray& sjis) {
        if (!sjis.isEmpty()) texts.append({QString::fromLatin1(key), from_sjis(sjis)});
    };
    add("Author", field(hd->author, 18));
    add("Title", field(hd->text_line, 30));
    add("Software", field(hd->saver, 30));
    // A comment area lies between the palette record and the first block.
    const qint64 palette_end =
        PIC2_HEADER_SIZE + ((hd->flags & 1) ? 3 + 3 * qint64(pic2_palette_stated(h)) : 0);
    if (qint64(hd->data_offset) > palette_end && pic2_comment(h)) {
        QByteArray c(pic2_comment(h));
        c.replace("\r\n", "\n");
        add("Comment", c);
    }
    if (hd->time != 0) texts.append({QStringLiteral("Creation Time"), time_text(hd->time)});
    return texts;
}

QVariant Pic2Handler::option(ImageOption option) const {
    if (option == SubType) return sub_type_;
    if (option == SupportedSubTypes)
        return QVariant::fromValue(QList<QByteArray>{"P2SS", "P2SF", "P2BM", "P2BI"});
    if (option == ImageFormat) return QImage::Format_ARGB32;
    if (option == Size) {
        // From the header (or, where it has no size, the block headers)
        // without decoding anything.
        if (!size_) {
            Pic2File* h = open_for_reading();
            if (!h) return QVariant();
            int32_t w = 0, ht = 0;
            const bool ok = pic2_canvas_size(h, &w, &ht) == 0;
            close_reading(h);
            if (!ok) return QVariant();
            size_ = QSize(w, ht);
        }
        return *size_;
    }
    if (option == Description) {
        // QImageReader::text() before read(): "Key: value" pairs split by
        // blank lines, from the header alone. Qt takes a key holding a space
        // for a description and squeezes each value's white space, so the
        // creation time is left to the image that read() gives.
        Pic2File* h = open_for_reading();
        if (!h) return QVariant();
        QStringList pairs;
        for (const auto& [key, value] : header_texts(h))
            if (!key.contains(u' ')) pairs << key + QStringLiteral(": ") + value;
        close_reading(h);
        return pairs.join(QStringLiteral("\n\n"));
    }
    return QVariant();
}

bool Pic2Handler::read(QImage* image) {
    Pic2File* h = open_for_reading();
    if (!h) return false;
    const Pic2Header* hd = pic2_header(h);
    if (!from_memory_ && (hd->width <= 0 || hd->height <= 0)) {
        // The canvas then comes from the blocks, walked again by the decode:
        // from bytes held here, so that a file changing meanwhile cannot
        // make it larger than the image allocated for it.
        close_reading(h);
        if (!read_all()) return false;
        from_memory_ = true;
        h = open_for_reading();
        if (!h) return false;
        hd = pic2_header(h);
    }
    const auto fail = [&](const char* what, int code) {
        qCWarning(lcPic2, "%s: %s", what, words(code));
        close_reading(h);
        return false;
    };
    int32_t w = 0, ht = 0;
    if (pic2_canvas_size(h, &w, &ht) != 0) return fail("cannot read the blocks", failure_code(h));
    if (qint64(w) * ht > kMaxPixels) return fail("the canvas is too large", PIC2_ELIMIT);
    QImage out;
    if (!QImageIOHandler::allocateImage(QSize(w, ht), QImage::Format_ARGB32, &out))
        return fail("no memory for the picture", PIC2_ENOMEM);
    // A picture of several blocks (pic2tool's bands) is decoded on every CPU
    // the application may use.
    if (w > 0 && ht > 0 &&
        pic2_decode_rgba(h, out.bits(), size_t(out.bytesPerLine()),
                         PIC2_DECODE_FULL_RANGE | PIC2_DECODE_THREADS, kMaxPixels) != 0)
        return fail("cannot decode the picture", failure_code(h));

    // r, g, b, a bytes to ARGB32 words, in place.
    bool opaque = true;
    for (int y = 0; y < ht; ++y) {
        uchar* row = out.scanLine(y);
        QRgb* px = reinterpret_cast<QRgb*>(row);
        for (int x = 0; x < w; ++x) {
            const uchar* p = row + 4 * x;
            opaque &= p[3] == 255;
            px[x] = qRgba(p[0], p[1], p[2], p[3]);
        }
    }
    if (opaque) out.reinterpretAsFormat(QImage::Format_RGB32);

    for (const auto& [key, value] : header_texts(h)) out.setText(key, value);
    close_reading(h);
    *image = out;
    return true;
}

QMap<QString, QString> Pic2Handler::written_texts(const QImage& image) const {
    QMap<QString, QString> texts;
    for (const QString& key : image.textKeys()) texts[key] = image.text(key);
    // QImageWriter::setText gives "Key: value" pairs split by blank lines;
    // they count over the image's own.
    for (const QString& pair : description_.split(QStringLiteral("\n\n"), Qt::SkipEmptyParts)) {
        const qsizetype colon = pair.indexOf(QLatin1String(": "));
        if (colon > 0) texts[pair.left(colon).trimmed()] = pair.mid(colon + 2);
    }
    return texts;
}

bool Pic2Handler::write(const QImage& image) {
    QIODevice* d = device();
    if (!d || !d->isWritable() || image.isNull()) return false;
    const QByteArray tag = sub_type_.isEmpty() ? QByteArray("P2SS") : sub_type_;
    if (tag.size() != 4 || !pic2_has_codec(tag.constData())) {
        qCWarning(lcPic2, "unknown codec '%s' (P2SS, P2SF, P2BM or P2BI)", tag.constData());
        return false;
    }
    if (image.width() > kMaxSide || image.height() > kMaxSide) {
        qCWarning(lcPic2, "%d x %d pixels; a side may have at most %d", image.width(),
                  image.height(), kMaxSide);
        return false;
    }
    const QMap<QString, QString> texts = written_texts(image);
    int depth = 24;
    switch (image.format()) {
        case QImage::Format_RGB555:
        case QImage::Format_RGB444:
        case QImage::Format_ARGB4444_Premultiplied:
        case QImage::Format_ARGB8555_Premultiplied:
            depth = 15;
            break;
        default:
            break;
    }
    if (texts.contains(QStringLiteral("Depth"))) {
        depth = texts.value(QStringLiteral("Depth")).trimmed().toInt();
        if (depth != 15 && depth != 24) {
            qCWarning(lcPic2, "Depth must be 15 or 24");
            return false;
        }
    }
    // Header texts: the image's or the writer's, else those of the rest of
    // the project's tools.
    const auto text = [&](const char* key, int width,
                          QByteArray fallback) -> std::optional<QByteArray> {
        const QString k = QString::fromLatin1(key);
        if (!texts.contains(k)) return fallback;
        auto sjis = to_sjis(texts.value(k), width);
        if (!sjis) qCWarning(lcPic2, "%s: the text cannot be written in Shift_JIS", key);
        return sjis;
    };
    QByteArray user_author;
    if (qEnvironmentVariableIsSet("PIC2_USER"))
        user_author = to_sjis(qEnvironmentVariable("PIC2_USER"), 18).value_or(QByteArray());
    const auto author = text("Author", 18, user_author);
    const auto text_line = text("Title", 30, QByteArray());
    const auto saver = text("Software", 30, QByteArray("pic2 Qt plugin ") + pic2_version());
    const auto comment = text("Comment", 0, QByteArray());
    if (!author || !text_line || !saver || !comment) return false;
    std::optional<uint32_t> time;
    if (texts.contains(QStringLiteral("Creation Time"))) {
        time = parse_time(texts.value(QStringLiteral("Creation Time")));
        if (!time) {
            qCWarning(lcPic2, "Creation Time: not a time between 1970 and 2106");
            return false;
        }
    }

    const bool alpha = image.hasAlphaChannel();
    const QImage px =
        image.convertToFormat(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    if (px.isNull()) return false;
    QByteArray name;
    if (auto* f = qobject_cast<QFileDevice*>(d))
        name = QFile::encodeName(QFileInfo(f->fileName()).fileName());

    QBuffer out;
    out.open(QIODevice::ReadWrite);
    Pic2Io io{};
    io.write = memory_write;
    io.seek = memory_seek;
    // The settings belong to this thread and stay until changed.
    pic2_set_saver(saver->constData(), int16_t(depth), -1, -1, 0, 0, 0);
    pic2_set_palette(0, 0, nullptr);
    Pic2File* h = pic2_create_io(
        &io, &out, name.isEmpty() ? nullptr : name.constData(), text_line->constData(),
        texts.contains(QStringLiteral("Comment")) ? comment->constData() : nullptr,
        author->constData(), 0);
    if (!h) {
        qCWarning(lcPic2, "cannot create the file: %s", words(pic2_last_error()));
        return false;
    }
    int dropped = 0;
    if (pic2_write_rgba(h, tag.constData(), 0, 0, int16_t(px.width()), int16_t(px.height()),
                        px.constBits(), size_t(px.bytesPerLine()), alpha ? 4 : 3, &dropped) != 0) {
        qCWarning(lcPic2, "cannot write the block: %s", words(failure_code(h)));
        pic2_abandon(h);
        return false;
    }
    if (time) pic2_set_time(h, *time);
    if (pic2_close(h) != 0) {
        qCWarning(lcPic2, "cannot finish the file: %s", words(pic2_last_error()));
        return false;
    }
    if (dropped)
        qCWarning(lcPic2,
                  "every colour value is in use, so there is none left for "
                  "transparency: alpha was dropped");
    return d->write(out.data()) == out.size();
}

}  // namespace

class Pic2Plugin : public QImageIOPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "pic2.json")

  public:
    Capabilities capabilities(QIODevice* device, const QByteArray& format) const override {
        if (format == "pic2" || format == "p2") return CanRead | CanWrite;
        if (!format.isEmpty() || !device || !device->isOpen()) return {};
        Capabilities caps;
        if (device->isReadable() && Pic2Handler::canRead(device)) caps |= CanRead;
        if (device->isWritable()) caps |= CanWrite;
        return caps;
    }

    QImageIOHandler* create(QIODevice* device, const QByteArray& format) const override {
        auto* handler = new Pic2Handler;
        handler->setDevice(device);
        handler->setFormat(format.isEmpty() ? QByteArray("pic2") : format);
        return handler;
    }
};

#include "pic2_imageio.moc"
