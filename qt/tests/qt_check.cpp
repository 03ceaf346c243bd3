// The Qt plugin as a Qt program meets it: this program links Qt alone,
// nothing of the project, and finds PIC2 through QImageReader and
// QImageWriter once QT_PLUGIN_PATH (or Qt's own folder) holds the plugin.
//
//   qt_check PIC2TOOL SOURCE_DIR WORK_DIR   the whole suite; fixtures made by
//                                           pic2tool in WORK_DIR
//   qt_check --open FILE                    prints FILE's size and format
#include <QtCore/QBuffer>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QRandomGenerator>
#include <QtGui/QImage>
#include <QtGui/QImageReader>
#include <QtGui/QImageWriter>
#include <cstdio>
#include <functional>

namespace {

// Tests the plugin by comparing what Qt reads and writes with what the command-line tool makes of
// the same data. main fills in tool and work, which the helpers read, and then suite builds the
// fixtures, compares them and collects their paths for a damage sweep at the end. A failed check
// is counted in failures and the run goes on, so one run can report several faults; the count
// decides the exit status. Order matters in suite, because later steps reuse pictures and files
// that earlier ones leave in the work directory.
int failures = 0;
QString tool;
QString work;

void check(bool ok, const QString& what) {
    if (ok) return;
    ++failures;
    std::fprintf(stderr, "FAIL: %s\n", qPrintable(what));
}

// The same instant as the Creation Time text in check_writes; the two must change together, or the
// byte comparison there fails.
constexpr qint64 kTime = 1600000000;  // 2020-09-13T12:26:40Z

// pic2tool with every variable it reads set or cleared.
bool run_tool(const QStringList& args, QByteArray* out = nullptr) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The caller's own settings would otherwise reach the tool and make its output differ between
    // machines. LC_ALL overrides the other locale variables, and its UTF-8 charset suits the
    // Japanese author names passed as arguments.
    for (const char* v : {"PIC2_USER", "LANG", "LC_CTYPE"}) env.remove(QString::fromLatin1(v));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("SOURCE_DATE_EPOCH"), QString::number(kTime));
    p.setProcessEnvironment(env);
    p.start(tool, args);
    // False after 60 seconds, and also when the program could not be started. That is why done is
    // tested before the exit status, which says nothing useful about a process that did not run to
    // its end.
    const bool done = p.waitForFinished(60000);
    const QByteArray err = p.readAllStandardError();
    if (out) *out = p.readAllStandardOutput();
    const bool ok = done && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    // The failure is recorded here with the tool's own error text, so callers may ignore the
    // result unless they need the output file to go on.
    check(ok, QStringLiteral("pic2tool %1: %2").arg(args.join(u' '), QString::fromUtf8(err)));
    return ok;
}

// A noisy picture with smooth parts; with alpha, holes of alpha 0.
QImage picture(int w, int h, quint32 seed, bool alpha) {
    // A fixed seed gives the same picture on every run, so a failure can be repeated.
    QRandomGenerator rng(seed);
    QImage im(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The smooth part wraps at 256: at x = 40, y = 28 it gives red 280 % 256 = 24, green
            // 308 % 256 = 52 and blue 1120 % 256 = 96.
            QRgb c = qRgb((x * 7) % 256, (y * 11) % 256, (x * y) % 256);
            // About three pixels in ten become random colours, with the alpha byte forced to 255
            // so that noise alone makes no transparency.
            if (rng.bounded(10) < 3) c = rng.generate() | 0xFF000000u;
            // Holes are scattered over about 15 in 100 pixels, and the top left corner is wholly
            // clear: 10 columns by 9 rows in a 41 x 29 picture. Colour and alpha are both zeroed,
            // so alpha is either 0 or 255. The second draw happens only with alpha, so the same
            // seed gives different noise with and without it.
            if (alpha && (rng.bounded(100) < 15 || (y < h / 3 && x < w / 4))) c = 0;
            im.setPixel(x, y, c);
        }
    return alpha ? im : im.convertToFormat(QImage::Format_RGB32);
}

QString path(const QString& name) {
    return work + u'/' + name;
}

QImage as_argb(const QImage& im) {
    return im.convertToFormat(QImage::Format_ARGB32);
}

// Compares colour and alpha whatever the two formats are: an RGB32 pixel becomes ARGB32 with alpha
// 255 before the comparison. Two null images have equal sizes and no rows, and so count as the
// same; check_reads tests for null separately.
bool same_pixels(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return false;
    const QImage x = as_argb(a), y = as_argb(b);
    // Row by row, and only width * 4 bytes of each, so that any bytes a scan line holds beyond its
    // pixels do not count.
    for (int r = 0; r < x.height(); ++r)
        if (memcmp(x.constScanLine(r), y.constScanLine(r), size_t(x.width()) * 4) != 0)
            return false;
    return true;
}

// A device that can only be read from front to back, as a pipe.
class SequentialDevice : public QIODevice {
  public:
    explicit SequentialDevice(QByteArray data) : data_(std::move(data)) {
        open(QIODevice::ReadOnly);
    }
    // This makes QIODevice refuse to seek, so a reader has to peek or keep what it has already
    // taken.
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override {
        // The base class counts bytes that were pulled through readData into its own buffer, by a
        // peek for instance, but not yet handed out. Without that term they would vanish from the
        // total, since at_ has already moved past them.
        return data_.size() - at_ + QIODevice::bytesAvailable();
    }

  protected:
    qint64 readData(char* buf, qint64 max) override {
        // Limits the copy to what is left; at the end of the data n is 0 and at_ stays put.
        const qint64 n = qMin(max, data_.size() - at_);
        memcpy(buf, data_.constData() + at_, size_t(n));
        at_ += n;
        return n;
    }
    // QIODevice declares this pure virtual, so it must exist, though the device is opened for
    // reading only.
    qint64 writeData(const char*, qint64) override { return -1; }

  private:
    QByteArray data_;
    qint64 at_ = 0;
};

QByteArray file_bytes(const QString& p) {
    QFile f(p);
    // A file that cannot be opened gives the same empty array as an empty file.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every way a program hands the plugin a file reads the same picture, the
// one pic2tool decodes block by block, with pic2tool's PNG texts.
void check_reads(const QString& name, bool expect_opaque) {
    const QString p2 = path(name + QStringLiteral(".p2"));
    const QString png = path(name + QStringLiteral(".png"));
    // The tool's PNG is the reference for everything below, so without it there is nothing to
    // compare. run_tool has already counted the failure.
    if (!run_tool({QStringLiteral("decode"), p2, QStringLiteral("-o"), png,
                   QStringLiteral("--full-range"), QStringLiteral("--threads"),
                   QStringLiteral("1")}))
        return;
    QImageReader ref_reader(png);
    const QImage want = ref_reader.read();
    check(!want.isNull(), name + QStringLiteral(": pic2tool's PNG does not read"));

    QImageReader by_name(p2);  // format from the .p2 suffix
    check(by_name.canRead() && (by_name.format() == "p2" || by_name.format() == "pic2"),
          name + QStringLiteral(": not known by its suffix"));
    // Asked before read(), so the size has to come without the caller having decoded the picture;
    // read() on the same reader must still work afterwards.
    check(by_name.size() == want.size(), name + QStringLiteral(": size() before reading"));
    // The texts before the pixels, as Qt gives them (white space squeezed;
    // a key with a space in it is not carried).
    for (const QString& key : want.textKeys())
        if (!key.contains(u' '))
            check(by_name.text(key) == want.text(key).simplified(),
                  name + QStringLiteral(": text %1 before reading is '%2', pic2tool says '%3'")
                             .arg(key, by_name.text(key), want.text(key)));
    const QImage got = by_name.read();
    check(!got.isNull(), name + QStringLiteral(": does not read: ") + by_name.errorString());
    // Pixel comparison cannot see this, because same_pixels converts both sides to ARGB32: an
    // opaque picture delivered with a needless alpha channel would pass there.
    check(got.format() == (expect_opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32),
          name + QStringLiteral(": format %1").arg(int(got.format())));
    check(same_pixels(got, want), name + QStringLiteral(": pixels differ from pic2tool decode"));
    for (const QString& key : want.textKeys())
        check(got.text(key) == want.text(key),
              name + QStringLiteral(": text %1 is '%2', pic2tool says '%3'")
                         .arg(key, got.text(key), want.text(key)));
    // The loop above looks only for the keys the tool wrote; equal counts also catch extra ones.
    check(got.textKeys().size() == want.textKeys().size(),
          name + QStringLiteral(": texts %1, pic2tool's %2")
                     .arg(got.textKeys().join(u','), want.textKeys().join(u',')));

    // From a random-access device with no name, the format found by content,
    // and behind other bytes (the picture starts at the device's position).
    const QByteArray bytes = file_bytes(p2);
    QByteArray padded = QByteArray(37, 'x') + bytes;
    QBuffer buffer(&padded);
    buffer.open(QIODevice::ReadOnly);
    // A reader that went to absolute position 0 instead of the starting position would meet the 37
    // filler bytes and fail here.
    buffer.seek(37);
    QImageReader by_content(&buffer);
    check(by_content.format() == "pic2", name + QStringLiteral(": not known by its content"));
    check(same_pixels(by_content.read(), want), name + QStringLiteral(": from a QBuffer"));

    SequentialDevice pipe(bytes);
    QImageReader from_pipe(&pipe, "pic2");
    // size() comes first on purpose: whatever it takes from the pipe cannot be fetched again by
    // seeking, so read() works only if those bytes were peeked or kept.
    check(from_pipe.size() == want.size(), name + QStringLiteral(": size() from a pipe"));
    check(same_pixels(from_pipe.read(), want), name + QStringLiteral(": from a sequential device"));
}

void check_formats() {
    const QList<QByteArray> formats = QImageReader::supportedImageFormats();
    check(formats.contains("pic2") && formats.contains("p2"),
          QStringLiteral("supportedImageFormats() lacks pic2: ") +
              QString::fromLatin1(formats.join(' ')));
    // Formats and MIME types are separate lists in Qt, as are those for reading and writing, so
    // each is asked for on its own.
    check(QImageReader::supportedMimeTypes().contains("image/x-pic2"),
          QStringLiteral("supportedMimeTypes() lacks image/x-pic2"));
    check(QImageWriter::supportedImageFormats().contains("pic2"),
          QStringLiteral("QImageWriter cannot write pic2"));
}

// QImageWriter's files are pic2tool encode's, byte for byte, from the same
// pixels, texts and time; each verifies.
void check_writes() {
    const QImage alpha = picture(37, 21, 3, true);
    const QImage opaque = picture(37, 21, 4, false);
    for (const QByteArray codec : {"P2SS", "P2SF", "P2BM", "P2BI"}) {
        for (const int depth : {15, 24}) {
            for (const QImage& im : {alpha, opaque}) {
                const QString tag = QString::fromLatin1(codec);
                const QString kind =
                    im.hasAlphaChannel() ? QStringLiteral("alpha") : QStringLiteral("opaque");
                const QString what = QStringLiteral("write %1 %2 %3").arg(tag).arg(depth).arg(kind);
                QDir(work).mkpath(QStringLiteral("w/qt"));
                QDir(work).mkpath(QStringLiteral("w/tool"));
                const QString png = path(QStringLiteral("w/in.png"));
                im.save(png);
                // Both outputs have the same base name in different directories, and each
                // combination overwrites the last. A file name could therefore not be what makes
                // the bytes differ.
                const QString mine = path(QStringLiteral("w/qt/x.p2"));
                const QString theirs = path(QStringLiteral("w/tool/x.p2"));
                run_tool({QStringLiteral("encode"), png, QStringLiteral("-o"), theirs,
                          QStringLiteral("--codec"), tag, QStringLiteral("--depth"),
                          QString::number(depth), QStringLiteral("--author"),
                          QStringLiteral("作者"), QStringLiteral("--text-line"),
                          QStringLiteral("a title"), QStringLiteral("--saver"),
                          QStringLiteral("qt check"), QStringLiteral("--comment"),
                          QStringLiteral("one\ntwo")});
                // A copy, because the conversion and the comment below must not reach im, which is
                // const; setText detaches the shared data.
                QImage source = im;
                // The tool is told the depth outright, while the writer has to learn it. An opaque
                // picture is reduced to RGB555 beforehand; one with alpha stays ARGB32, since
                // RGB555 would lose the holes, and states its depth as a text.
                if (depth == 15)  // the depth follows a 5-bit format ...
                    source = im.hasAlphaChannel() ? im : im.convertToFormat(QImage::Format_RGB555);
                QImageWriter writer(mine, "pic2");
                // The codec travels as the writer's subtype, the counterpart of the tool's
                // --codec.
                writer.setSubType(codec);
                if (depth == 15 && im.hasAlphaChannel())  // ... or the Depth option
                    writer.setText(QStringLiteral("Depth"), QStringLiteral("15"));
                writer.setText(QStringLiteral("Author"), QStringLiteral("作者"));
                writer.setText(QStringLiteral("Title"), QStringLiteral("a title"));
                writer.setText(QStringLiteral("Software"), QStringLiteral("qt check"));
                // This text is set on the image and the others on the writer, so both routes by
                // which Qt passes texts are covered.
                source.setText(QStringLiteral("Comment"), QStringLiteral("one\ntwo"));
                writer.setText(QStringLiteral("Creation Time"),
                               QStringLiteral("2020-09-13T12:26:40Z"));
                check(writer.write(source), what + QStringLiteral(": ") + writer.errorString());
                check(file_bytes(mine) == file_bytes(theirs),
                      what + QStringLiteral(": not pic2tool encode's bytes"));
                QByteArray out;
                run_tool({QStringLiteral("verify"), mine}, &out);
                // run_tool already requires exit status 0; the report must say ok as well.
                check(out.contains(": ok"),
                      what + QStringLiteral(": verify says ") + QString::fromUtf8(out));
            }
        }
    }
    QImageWriter bad(path(QStringLiteral("w/bad.p2")), "pic2");
    bad.setSubType("PNG!");
    check(!bad.write(opaque), QStringLiteral("an unknown codec is written"));
}

// Cut, flipped and lying files: QImageReader fails with an error, and the
// program goes on.
void check_damage(const QStringList& files) {
    // With a fixed seed and the same files in the same order, the same damage comes up on each
    // run. Another draw anywhere below shifts all that follow it.
    QRandomGenerator rng(2026);
    int refused = 0, read = 0;
    // Runs one damaged file through size() and then read(). Either outcome is accepted, since a
    // changed bit may still leave a readable picture, but a refusal must carry an error text.
    const auto attempt = [&](const QByteArray& d) {
        QByteArray copy = d;
        QBuffer b(&copy);
        b.open(QIODevice::ReadOnly);
        QImageReader r(&b, "pic2");
        (void)r.size();
        const QImage im = r.read();
        if (im.isNull()) {
            ++refused;
            check(!r.errorString().isEmpty(), QStringLiteral("a failed read without an error"));
        } else {
            ++read;
        }
    };
    for (const QString& f : files) {
        const QByteArray data = file_bytes(f);
        const qsizetype n = data.size();
        // About 80 cuts for larger files, and at least 7 bytes apart for small ones: 2000 bytes
        // are cut at 0, 25, 50 and so on up to 1975, while 350 bytes give 50 cuts. The full length
        // is not among them.
        for (qsizetype cut = 0; cut < n; cut += qMax<qsizetype>(7, n / 80)) attempt(data.left(cut));
        for (int i = 0; i < 60 && n > 0; ++i) {
            QByteArray d = data;
            // The limit is drawn afresh on each pass, so the first flip always happens, a second
            // follows with chance 3/4, a third after that with 1/2 and a fourth with 1/4; a fifth
            // cannot. Two flips may hit the same bit and cancel out.
            for (int k = 0; k < 1 + int(rng.bounded(4)); ++k)
                d[qsizetype(rng.bounded(quint32(n)))] ^= char(1 << rng.bounded(8));
            attempt(d);
        }
        // A file that does not begin with P2DT is taken to have a 128-byte prefix, as the prefixed
        // fixture has, so the offsets below are moved by that much.
        const qsizetype base = data.startsWith("P2DT") ? 0 : 128;
        // Offset 116 is where check_limit writes the canvas width and height. All four bytes get
        // the same value, so 0x7f makes both sides 0x7f7f, or 32639, and 0x00 makes them zero.
        for (const qsizetype at : {base + 116, base + 106, base + 110}) {
            for (const char v : {'\xff', '\x7f', '\x00', '\x80'}) {
                QByteArray d = data;
                // A file too short for the field is tried unchanged; replacing past its end would
                // make it longer.
                if (at + 4 <= n) d.replace(at, 4, QByteArray(4, v));
                attempt(d);
            }
        }
    }
    // Guards the sweep itself: if fixtures were missing, or if everything were refused or
    // everything read, the checks above could pass while testing little.
    check(refused > 300 && read > 50,
          QStringLiteral("damage sweep: %1 refused, %2 read").arg(refused).arg(read));
}

// A header that claims 32767 x 32767 gives its size at once and is refused
// by the pixel limit, not decoded.
void check_limit(const QString& small) {
    QByteArray d = file_bytes(small);
    // Width and then height, two bytes each with the high byte first: 0x7fff is 32767. The offset
    // holds only for a file without a prefix, which is why suite passes a plain encoded one.
    // Decoded at 4 bytes a pixel, this canvas would need 4294705156 bytes.
    d.replace(116, 4, QByteArray("\x7f\xff\x7f\xff", 4));
    QBuffer b(&d);
    b.open(QIODevice::ReadOnly);
    QImageReader r(&b, "pic2");
    check(r.size() == QSize(32767, 32767), QStringLiteral("size() of a huge header"));
    check(r.read().isNull(), QStringLiteral("a 32767 x 32767 canvas is decoded"));
}

int suite(const QString& source_dir) {
    check_formats();
    // Must come before the first save or tool run, which write into this directory.
    QDir().mkpath(work);
    QStringList made;
    for (const bool alpha : {false, true}) {
        const QString kind = alpha ? QStringLiteral("alpha") : QStringLiteral("opaque");
        // opaque.png and alpha.png stay in the work directory and are the sources for the
        // multi-block and band files further down.
        picture(41, 29, alpha ? 6 : 5, alpha).save(path(kind + QStringLiteral(".png")));
        for (const char* codec : {"P2SS", "P2SF", "P2BM", "P2BI"}) {
            for (const int depth : {15, 24}) {
                const QString name =
                    QStringLiteral("%1-%2-%3").arg(QString::fromLatin1(codec)).arg(depth).arg(kind);
                run_tool({QStringLiteral("encode"), path(kind + QStringLiteral(".png")),
                          QStringLiteral("-o"), path(name + QStringLiteral(".p2")),
                          QStringLiteral("--codec"), QString::fromLatin1(codec),
                          QStringLiteral("--depth"), QString::number(depth),
                          QStringLiteral("--author"), QStringLiteral("作者さん"),
                          QStringLiteral("--comment"), QStringLiteral("line 1\nline 2")});
                // The reference is the tool's decoding and not the source PNG, so the colour lost
                // at depth 15 is not taken for an error.
                check_reads(name, !alpha);
                made << path(name + QStringLiteral(".p2"));
            }
        }
    }
    // Three blocks, two with transparency, the canvas grown by the appends.
    picture(17, 13, 9, true).save(path(QStringLiteral("badge.png")));
    for (const char* codec : {"P2SS", "P2SF"}) {
        const QString name = QStringLiteral("multi-") + QString::fromLatin1(codec);
        const QString p2 = path(name + QStringLiteral(".p2"));
        run_tool({QStringLiteral("encode"), path(QStringLiteral("alpha.png")), QStringLiteral("-o"),
                  p2, QStringLiteral("--codec"), QString::fromLatin1(codec)});
        // Taken as the top left corner, 30,20 puts the far edge of the 17 x 13 badge at 47 x 33,
        // outside the 41 x 29 canvas. The opaque picture at 5,3 then ends at 46 x 32, inside the
        // grown one, and uses another codec than the first block.
        run_tool({QStringLiteral("append"), p2, path(QStringLiteral("badge.png")),
                  QStringLiteral("--at"), QStringLiteral("30,20")});
        run_tool({QStringLiteral("append"), p2, path(QStringLiteral("opaque.png")),
                  QStringLiteral("--at"), QStringLiteral("5,3"), QStringLiteral("--codec"),
                  QStringLiteral("P2BM")});
        check_reads(name, false);
        made << p2;
    }
    // One picture in four bands, one block each, decoded on several threads.
    for (const char* codec : {"P2SS", "P2SF"}) {
        const QString name = QStringLiteral("bands-") + QString::fromLatin1(codec);
        run_tool({QStringLiteral("encode"), path(QStringLiteral("alpha.png")), QStringLiteral("-o"),
                  path(name + QStringLiteral(".p2")), QStringLiteral("--codec"),
                  QString::fromLatin1(codec), QStringLiteral("--bands"), QStringLiteral("4")});
        // check_reads holds the tool to one thread, so a band that the plugin puts in the wrong
        // place shows up as a pixel difference.
        check_reads(name, false);
        made << path(name + QStringLiteral(".p2"));
    }
    // Behind a 128-byte prefix.
    QFile prefixed(path(QStringLiteral("prefixed.p2")));
    prefixed.open(QIODevice::WriteOnly);
    // The filler byte differs from the P of P2DT, so check_damage also sees this file as prefixed.
    // It needs multi-P2SF.p2 from the loop above.
    prefixed.write(QByteArray(128, '\x5a') + file_bytes(path(QStringLiteral("multi-P2SF.p2"))));
    // Flushes the data to disk before the tool, a separate process, opens the file.
    prefixed.close();
    check_reads(QStringLiteral("prefixed"), false);
    made << prefixed.fileName();

    check_writes();
    check_limit(path(QStringLiteral("P2BM-24-opaque.p2")));
    // These files join only the damage sweep, not check_reads, since nothing here says that they
    // decode. A directory that does not exist simply adds none.
    for (const QString& top : {QStringLiteral("fuzz/corpus"), QStringLiteral("fuzz/regressions")}) {
        QDirIterator it(source_dir + u'/' + top, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString f = it.next();
            if (!f.endsWith(QStringLiteral(".md"))) made << f;
        }
    }
    check_damage(made);
    if (failures)
        std::fprintf(stderr, "%d check(s) failed\n", failures);
    else
        std::printf("qt plugin ok\n");
    return failures ? 1 : 0;
}

}  // namespace

// The application object has to exist before images are read, as Qt uses it in looking for
// plugins, and it also supplies the decoded arguments. The counts include the program name, so
// --open FILE makes three and the suite four. The --open form prints the size and the format Qt
// recognised, and leaves tool and work unset because it does not call the helpers. Wrong usage
// returns 2, apart from the 1 of a failed read or check.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 3 && args[1] == QStringLiteral("--open")) {
        QImageReader r(args[2]);
        const QImage im = r.read();
        if (im.isNull()) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(args[2]), qPrintable(r.errorString()));
            return 1;
        }
        std::printf("%dx%d %s\n", im.width(), im.height(), r.format().constData());
        return 0;
    }
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: qt_check PIC2TOOL SOURCE_DIR WORK_DIR | --open FILE\n");
        return 2;
    }
    tool = args[1];
    work = args[3];
    return suite(args[2]);
}
