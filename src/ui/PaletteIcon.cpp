/*
 * Wraps a resource SVG in a QIcon engine that renders pixmaps on demand. Every draw goes through
 * scaledPixmap. When tinted, it swaps the SVG's colour placeholders for the current palette's
 * colours, renders at the requested size times the pixel ratio, and caches the result by pixel
 * size and colours. The SVG is read once, when the engine is built.
 */
#include "ui/PaletteIcon.h"

#include <QApplication>
#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QSvgRenderer>

namespace {

constexpr const char* kAccent = "#2a76d2";

class PaletteIconEngine : public QIconEngine {
 public:
  PaletteIconEngine(QString name, bool tinted) : name_(std::move(name)), tinted_(tinted) {
    // If the resource cannot be opened, svg_ stays empty, so isNull reports true and every pixmap
    // comes back null.
    QFile f(QStringLiteral(":/icons/%1.svg").arg(name_));
    if (f.open(QIODevice::ReadOnly)) svg_ = f.readAll();
  }

  QIconEngine* clone() const override { return new PaletteIconEngine(*this); }
  QString key() const override { return QStringLiteral("PaletteIconEngine"); }
  QString iconName() override { return name_; }
  bool isNull() override { return svg_.isEmpty(); }

  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    // Rendering at the device's pixel ratio keeps a 16x16 rect sharp on a 2.0 screen, where the
    // pixmap is 32x32 pixels.
    const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    QPixmap pm = scaledPixmap(rect.size(), mode, state, dpr);
    painter->drawPixmap(rect, pm);
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return scaledPixmap(size, mode, state, 1.0);
  }

  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) override {
    const QSize px = size * scale;
    if (px.isEmpty() || svg_.isEmpty()) return {};
    const QPalette pal = QApplication::palette();
    QColor text = pal.color(mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active,
                            QPalette::ButtonText);
    QColor accent = pal.color(QPalette::Active, QPalette::Highlight);
    if (mode == QIcon::Disabled) accent = text;
    // Mode and state are not in the key: a disabled request differs only through its colours, and
    // a palette change yields a new key.
    const QString cacheKey = QStringLiteral("%1x%2/%3/%4").arg(px.width()).arg(px.height())
                                 .arg(text.name(), accent.name());
    auto it = cache_.constFind(cacheKey);
    if (it != cache_.constEnd()) return *it;

    QByteArray data = svg_;
    if (tinted_) {
      data.replace("currentColor", text.name().toLatin1());
      data.replace(kAccent, accent.name().toLatin1());
    }
    QSvgRenderer renderer(data);
    QPixmap pm(px);
    pm.fill(Qt::transparent);
    {
      QPainter p(&pm);
      p.setRenderHint(QPainter::Antialiasing);
      renderer.render(&p, QRectF(0, 0, px.width(), px.height()));
    }
    pm.setDevicePixelRatio(scale);
    // Past 32 entries the whole cache is dropped rather than one entry evicted.
    if (cache_.size() > 32) cache_.clear();
    cache_.insert(cacheKey, pm);
    return pm;
  }

 private:
  QString name_;
  bool tinted_;
  QByteArray svg_;
  QHash<QString, QPixmap> cache_;
};

}  // namespace

QIcon PaletteIcon(const QString& name, bool tinted) {
  return QIcon(new PaletteIconEngine(name, tinted));
}
