// A window showing a picture read through QImageReader, over a checkerboard
// where it is transparent, with its size and texts below: the README's
// screenshot. It links Qt alone.
//
//   pic2_view FILE [SECONDS]
#include <QtCore/QTimer>
#include <QtGui/QImageReader>
#include <QtGui/QPainter>
#include <QtGui/QPixmap>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>
#include <cstdio>

// Reads the whole picture first, so a file that will not decode ends with status 1 before a window
// exists. The pixels are painted over the checkerboard into one pixmap, which a label shows above
// a caption built from the same image, and the event loop then runs until the window closes or the
// optional timer fires.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: pic2_view FILE [SECONDS]\n");
        return 2;
    }
    QImageReader reader(QString::fromLocal8Bit(argv[1]));
    const QImage image = reader.read();
    if (image.isNull()) {
        std::fprintf(stderr, "%s: %s\n", argv[1], qPrintable(reader.errorString()));
        return 1;
    }
    QPixmap shown(image.size());
    QPainter p(&shown);
    // The squares alternate by the parity of (x + y) / 8: 0,0 is white, 8,0 grey, 8,8 white again.
    // Squares past the right or bottom edge are clipped.
    for (int y = 0; y < image.height(); y += 8)
        for (int x = 0; x < image.width(); x += 8)
            p.fillRect(x, y, 8, 8, ((x + y) / 8) % 2 ? QColor(0xcc, 0xcc, 0xcc) : Qt::white);
    p.drawImage(0, 0, image);
    p.end();

    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* picture = new QLabel;
    picture->setPixmap(shown);
    layout->addWidget(picture);
    QString caption =
        QStringLiteral("%1 x %2, %3")
            .arg(image.width())
            .arg(image.height())
            .arg(image.hasAlphaChannel() ? QStringLiteral("ARGB32") : QStringLiteral("RGB32"));
    for (const QString& key : image.textKeys())
        caption += QStringLiteral("\n%1: %2").arg(key, image.text(key));
    auto* text = new QLabel(caption);
    text->setWordWrap(true);
    // Long texts wrap at the picture's width instead of widening the window.
    text->setMaximumWidth(shown.width());
    layout->addWidget(text);
    window.setWindowTitle(QStringLiteral("%1 - QImageReader").arg(QString::fromLocal8Bit(argv[1])));
    window.move(0, 0);
    window.show();
    if (argc > 2)
        QTimer::singleShot(int(QString::fromLatin1(argv[2]).toDouble() * 1000), &app,
                           &QApplication::quit);
    return app.exec();
}
