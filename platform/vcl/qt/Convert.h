// Conversions between the platform's types and the toolkit's.
#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QRect>
#include <QString>
#include <string>

#include "vcl/Types.h"

namespace vcl {

inline QString ToQString(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string FromQString(const QString& text)
{
    return text.toStdString();
}

inline QRect ToQRect(const TRect& rect)
{
    return QRect(rect.Left, rect.Top, rect.Width(), rect.Height());
}

inline TRect FromQRect(const QRect& rect)
{
    return TRect{rect.left(), rect.top(), rect.left() + rect.width(), rect.top() + rect.height()};
}

// System colours (0x800000nn) are taken from palette.
QColor ToQColor(TColor color, const QPalette& palette);

QFont ToQFont(const TFont& font);

// Japanese fonts of the original platform and the installed fonts that
// stand in for them.
void InstallFontSubstitutes();

}  // namespace vcl
