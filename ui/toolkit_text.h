#pragma once

#include <QColor>
#include <QFont>
#include <QLineEdit>
#include <QString>
#include <QStringList>
#include <QWidget>

// Texts for the toolkit: the fonts of the three designs, a text drawn in one font and colour,
// and a borderless field. Sizes are in device-independent pixels. Main thread only.
namespace vantori::ui {

// The three type designs the panel uses.
enum class Design { rounded, serif, plain };
enum class Weight { regular, semibold };

// The font of `design` at `size` points and `weight`; emoji fall back to "Noto Color Emoji".
QFont font(Design design, qreal size, Weight weight = Weight::regular);

// A text drawn in one font and colour: one line truncated at the end or in the middle, up to
// `maxLines` wrapped lines (the last truncated), or unlimited wrapped lines (maxLines 0).
class Text : public QWidget {
 public:
  Text(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);

  void setText(const QString& text);
  const QString& text() const { return text_; }
  void setColor(const QColor& color);
  const QColor& color() const { return color_; }
  // Lines at most (0: unlimited, wrapping); one line never wraps.
  void setMaxLines(int lines);
  // Where one line is cut when it is too long: Qt::ElideRight or Qt::ElideMiddle.
  void setTruncation(Qt::TextElideMode mode);
  // Qt::AlignLeft or Qt::AlignHCenter for the lines.
  void setLineAlignment(Qt::Alignment alignment);

  // The lines as drawn at `width`, truncation applied.
  QStringList lines(int width) const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void changed();

  QString text_;
  QColor color_;
  int maxLines_ = 1;
  Qt::TextElideMode truncation_ = Qt::ElideRight;
  Qt::Alignment lineAlignment_ = Qt::AlignLeft;
};

// A borderless single-line field with a placeholder, drawn on its parent's background.
class LineEdit : public QLineEdit {
 public:
  LineEdit(const QString& placeholder, const QFont& font, const QColor& text, const QColor& placeholderColor,
           QWidget* parent = nullptr);
};

}  // namespace vantori::ui
