// Conversions from the platform's colours and fonts to the toolkit's, and
// the installed fonts that stand in for the Japanese ones asked for.
#include "Convert.h"

namespace vcl {

// Turns the platform's colours and fonts into Qt's. ToQColor tells system colours from plain ones
// by the top byte: 0x8000000D is entry 13, the highlight, while 0x000000FF is pure red, and an
// entry without a case becomes the palette's Window colour. ToQFont passes the font name on as it
// is, and InstallFontSubstitutes registers the families to try when that name is not installed.
QColor ToQColor(TColor color, const QPalette& palette)
{
    if ((color & 0xFF000000u) == 0x80000000u) {
        switch (color & 0xFFu) {
        case 5:
            return palette.color(QPalette::Active, QPalette::Base);
        case 6:
            return palette.color(QPalette::Active, QPalette::Shadow);
        case 8:
            return palette.color(QPalette::Active, QPalette::Text);
        case 13:
            return palette.color(QPalette::Active, QPalette::Highlight);
        case 14:
            return palette.color(QPalette::Active, QPalette::HighlightedText);
        case 15:
            return palette.color(QPalette::Active, QPalette::Button);
        case 18:
            return palette.color(QPalette::Active, QPalette::ButtonText);
        default:
            return palette.color(QPalette::Active, QPalette::Window);
        }
    }
    return QColor(static_cast<int>(color & 0xFF), static_cast<int>((color >> 8) & 0xFF),
                  static_cast<int>((color >> 16) & 0xFF));
}

QFont ToQFont(const TFont& font)
{
    QFont result(ToQString(font.Name));
    // Either sign ends as a pixel size, so -12 and 12 both give 12. Zero also gives 12, as Qt
    // refuses a pixel size of 0.
    result.setPixelSize(font.Height < 0 ? -font.Height : (font.Height > 0 ? font.Height : 12));
    return result;
}

void InstallFontSubstitutes()
{
    // Earlier names in a list are preferred over later ones.
    QFont::insertSubstitutions(QStringLiteral("ＭＳ ゴシック"),
                               {QStringLiteral("IPAGothic"), QStringLiteral("IPAゴシック"),
                                QStringLiteral("Noto Sans Mono CJK JP"), QStringLiteral("VL Gothic")});
    QFont::insertSubstitutions(QStringLiteral("ＭＳ Ｐゴシック"),
                               {QStringLiteral("IPAPGothic"), QStringLiteral("IPA Pゴシック"),
                                QStringLiteral("Noto Sans CJK JP"), QStringLiteral("VL PGothic")});
}

}  // namespace vcl
