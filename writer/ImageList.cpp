/*
 * Paints the toolbar pictures onto transparent 32x32 pixmaps with antialiasing. Shared helpers
 * draw the arrow, chip, socket and plug, and each picture function combines them on its own
 * painter. DrawImageList returns the seven pictures in an order that must match TImageIndex,
 * because callers index the vector with it.
 */
#include "ImageList.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

namespace {

const QColor kOutline(40, 40, 40);

// The ground is transparent, so only the painted shapes show on the button.
QPixmap Blank() {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  return pixmap;
}

void Arrow(QPainter& p, QPointF from, QPointF to, const QColor& color) {
  p.setPen(QPen(color, 3, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(from, to);
  // The wings start at the tip and point back along the shaft; each is cut to 7 px and turned 35
  // degrees to one side, and their far ends form the head triangle with the tip.
  const QLineF line(to, from);
  QLineF wing1 = line, wing2 = line;
  wing1.setLength(7);
  wing2.setLength(7);
  wing1.setAngle(line.angle() + 35);
  wing2.setAngle(line.angle() - 35);
  // No pen here, so the head is filled but not outlined.
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawPolygon(QPolygonF({to, wing1.p2(), wing2.p2()}));
}

void Chip(QPainter& p, QRectF body) {
  p.setPen(QPen(kOutline, 1));
  p.setBrush(QColor(60, 60, 70));
  p.drawRect(body);
  p.setPen(QPen(QColor(170, 170, 170), 2));
  // Four pins are spread evenly from 3 px inside each edge and stick out 3 px above and below; for
  // a width of 20 they sit at left+3, +7.67, +12.33 and +17.
  for (int i = 0; i < 4; ++i) {
    const qreal x = body.left() + 3 + i * (body.width() - 6) / 3;
    p.drawLine(QPointF(x, body.top() - 3), QPointF(x, body.top()));
    p.drawLine(QPointF(x, body.bottom()), QPointF(x, body.bottom() + 3));
  }
}

QPixmap OpenFolder() {
  QPixmap pm = Blank();
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(kOutline, 1));
  p.setBrush(QColor(214, 170, 60));
  p.drawRect(QRectF(2, 12, 22, 17));
  p.drawRect(QRectF(2, 9, 9, 3));
  p.setBrush(QColor(250, 210, 90));
  // The lighter front flap is drawn after the back, so it covers the lower part of it.
  p.drawPolygon(QPolygonF({QPointF(6, 17), QPointF(29, 17), QPointF(24, 29), QPointF(2, 29)}));
  Arrow(p, QPointF(18, 12), QPointF(28, 3), QColor(0, 140, 0));
  return pm;
}

QPixmap Door() {
  QPixmap pm = Blank();
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(kOutline, 1));
  p.setBrush(QColor(150, 95, 50));
  p.drawRect(QRectF(3, 3, 15, 26));
  p.setBrush(QColor(240, 200, 60));
  p.drawEllipse(QPointF(14, 17), 1.5, 1.5);
  Arrow(p, QPointF(14, 10), QPointF(30, 10), QColor(200, 30, 30));
  return pm;
}

QPixmap ProgramChip() {
  QPixmap pm = Blank();
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  Chip(p, QRectF(6, 18, 20, 10));
  // The arrow ends at y 17, just above the chip body, which starts at 18.
  Arrow(p, QPointF(16, 1), QPointF(16, 17), QColor(0, 90, 220));
  return pm;
}

// The socket sits at the right edge, with two holes and a stub line reaching x 32.
void Socket(QPainter& p) {
  p.setPen(QPen(kOutline, 1));
  p.setBrush(QColor(230, 230, 230));
  p.drawRoundedRect(QRectF(18, 8, 12, 16), 2, 2);
  p.setBrush(kOutline);
  p.drawRect(QRectF(21, 12, 2, 2));
  p.drawRect(QRectF(21, 18, 2, 2));
  p.setPen(QPen(kOutline, 2));
  p.drawLine(QPointF(30, 16), QPointF(32, 16));
}

// The plug body starts 12 px left of `right`, and its prongs run from right-4 to right at the
// socket holes' heights; the cable fills the space from the left edge up to the body.
void Plug(QPainter& p, qreal right) {
  p.setPen(QPen(kOutline, 2));
  p.drawLine(QPointF(0, 16), QPointF(right - 12, 16));  // cable
  p.setPen(QPen(kOutline, 1));
  p.setBrush(QColor(40, 40, 40));
  p.drawRoundedRect(QRectF(right - 12, 10, 8, 12), 2, 2);
  p.setPen(QPen(QColor(190, 150, 40), 2));
  p.drawLine(QPointF(right - 4, 13), QPointF(right, 13));
  p.drawLine(QPointF(right - 4, 19), QPointF(right, 19));
}

QPixmap PlugIn() {
  QPixmap pm = Blank();
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  Socket(p);
  // With right 22 the prongs span 18..22, inside the socket that starts at 18.
  Plug(p, 22);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 170, 0));
  // The green dot appears only in the connected picture.
  p.drawEllipse(QPointF(26, 4), 2.5, 2.5);
  return pm;
}

QPixmap PlugOut() {
  QPixmap pm = Blank();
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  Socket(p);
  // With right 13 the prongs end 5 px short of the socket, which shows the plug apart from it.
  Plug(p, 13);
  return pm;
}

QPixmap EraseChip() {
  QPixmap pm = Blank();
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  Chip(p, QRectF(3, 14, 20, 12));
  p.setPen(QPen(QColor(0, 160, 0), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  // No brush, so the tick is stroked only and not filled as a polygon.
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(QPolygonF({QPointF(14, 10), QPointF(20, 17), QPointF(30, 3)}));
  return pm;
}

QPixmap Sheet() {
  QPixmap pm = Blank();
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(kOutline, 1));
  p.setBrush(Qt::white);
  p.drawPolygon(QPolygonF({QPointF(6, 2), QPointF(20, 2), QPointF(26, 8), QPointF(26, 30),
                           QPointF(6, 30)}));
  p.setBrush(QColor(215, 215, 215));
  // The grey triangle is the folded corner cut off the outline above.
  p.drawPolygon(QPolygonF({QPointF(20, 2), QPointF(20, 8), QPointF(26, 8)}));
  return pm;
}

}  // namespace

std::vector<QPixmap> DrawImageList() {
  // The vector order is the TImageIndex order.
  return {OpenFolder(), Door(), ProgramChip(), PlugIn(), PlugOut(), EraseChip(), Sheet()};
}
