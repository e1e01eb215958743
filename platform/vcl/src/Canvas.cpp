// The drawing surface the string grid hands to its draw-cell event.
#include <QPainter>

#include "Convert.h"
#include "vcl/Grids.h"

namespace vcl {

TCanvas::TCanvas(QPainter& painter, const QPalette& palette) : painter_(painter), palette_(palette) {}

void TCanvas::FillRect(const TRect& rect)
{
    // The colour comes from Brush at the time of the call, so a handler sets Brush before filling.
    painter_.fillRect(ToQRect(rect), ToQColor(Brush.Color, palette_));
}

void TCanvas::DrawText(const std::string& text, const TRect& rect, unsigned flags)
{
    const QRect box = ToQRect(rect);
    int alignment = Qt::AlignLeft;
    // Vertical centring applies to single-line text only; other text wraps from the top.
    if (flags & DT_SINGLELINE) {
        alignment |= Qt::TextSingleLine;
        alignment |= (flags & DT_VCENTER) ? Qt::AlignVCenter : Qt::AlignTop;
    } else {
        alignment |= Qt::AlignTop | Qt::TextWordWrap;
    }
    painter_.save();
    // Replaces the current clip with exactly this box until restore() brings the earlier one back.
    painter_.setClipRect(box);
    painter_.setFont(ToQFont(Font));
    painter_.setPen(ToQColor(Font.Color, palette_));
    painter_.drawText(box, alignment, ToQString(text));
    painter_.restore();
}

}  // namespace vcl
