// Draws the window's own pictures (logo, refresh, device settings, icon, the
// object browser's) as PNG files into the first folder given on the command
// line, and the program's icon for the desktop into the second: a PNG of each
// size that follows on the command line, and an SVG of the same shape. Plain geometry, so the
// pictures are the project's own and rebuild with the program.

#include <wx/image.h>
#include <wx/init.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <locale>
#include <sstream>
#include <string>

namespace {

struct Rgb {
    unsigned char r, g, b;
};

const Rgb kBlue = {0x1f, 0x5f, 0xa8};
const Rgb kDark = {0x22, 0x2b, 0x36};
const Rgb kGold = {0xe0, 0xa1, 0x1b};

// coverage(x, y) in 0..1 per pixel centre, sampled 4x4 for smooth edges.
wxImage Draw(int w, int h, const Rgb& colour, const std::function<bool(double, double)>& inside)
{
    wxImage image(w, h);
    image.InitAlpha();
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int hits = 0;
            for (int sy = 0; sy < 4; ++sy)
                for (int sx = 0; sx < 4; ++sx)
                    if (inside(x + (sx + 0.5) / 4.0, y + (sy + 0.5) / 4.0))
                        ++hits;
            image.SetRGB(x, y, colour.r, colour.g, colour.b);
            image.SetAlpha(x, y, static_cast<unsigned char>(hits * 255 / 16));
        }
    }
    return image;
}

void Over(wxImage& base, const wxImage& top, const Rgb& colour)
{
    for (int y = 0; y < base.GetHeight(); ++y)
        for (int x = 0; x < base.GetWidth(); ++x) {
            int a = top.GetAlpha(x, y);
            if (a == 0)
                continue;
            int b = base.GetAlpha(x, y);
            auto mix = [&](int t, int u) { return static_cast<unsigned char>((t * a + u * (255 - a)) / 255); };
            base.SetRGB(x, y, mix(colour.r, base.GetRed(x, y)), mix(colour.g, base.GetGreen(x, y)),
                        mix(colour.b, base.GetBlue(x, y)));
            base.SetAlpha(x, y, static_cast<unsigned char>(a + b * (255 - a) / 255));
        }
}

double Angle(double dx, double dy) { return std::atan2(dy, dx) * 180.0 / M_PI; }

// Two arcs chasing each other, each ending in an arrow head.
wxImage Sync(int s)
{
    double c = s / 2.0, ro = s * 0.42, ri = s * 0.30;
    return Draw(s, s, kBlue, [=](double x, double y) {
        double dx = x - c, dy = y - c, r = std::hypot(dx, dy), a = Angle(dx, dy);
        bool ring = r >= ri && r <= ro && !(std::fabs(a) < 25 || std::fabs(a) > 155);
        // arrow heads at the gaps
        auto head = [&](double hx, double hy, double dir) {
            double px = x - hx, py = y - hy;
            return py * dir >= 0 && py * dir <= s * 0.16 && std::fabs(px) <= (s * 0.16 - py * dir) * 0.9;
        };
        return ring || head(c + (ri + ro) / 2, c - s * 0.05, 1) || head(c - (ri + ro) / 2, c + s * 0.05, -1);
    });
}

// A gear: eight teeth around a ring with a hole.
bool Gear(double x, double y, double cx, double cy, double r)
{
    double dx = x - cx, dy = y - cy, d = std::hypot(dx, dy), a = Angle(dx, dy) + 180.0;
    bool tooth = std::fmod(a + 11.25, 45.0) < 22.5;
    double outer = tooth ? r : r * 0.78;
    return d <= outer && d >= r * 0.32;
}

wxImage Cogs(int s)
{
    return Draw(s, s, kDark, [=](double x, double y) {
        return Gear(x, y, s * 0.40, s * 0.42, s * 0.36) || Gear(x, y, s * 0.76, s * 0.74, s * 0.22);
    });
}

// A shield with a key hole: the device. Horizontal measures are fractions of
// the width, vertical ones of the height; the raster pictures and the SVG icon
// are drawn from the same numbers.
struct ShieldShape {
    double top = 0.08, shoulder = 0.55, bottom = 0.94;  // the flat top, where the sides turn, the point
    double halfWidth = 0.40;                            // from the top down to the shoulder
    double holeY = 0.40, holeRadius = 0.11;             // the key hole's round part
    double slotHalfWidth = 0.05, slotBottom = 0.70;     // and its slot, from the round part's centre down
};
const ShieldShape kShield;

bool Shield(double x, double y, double w, double h)
{
    const ShieldShape& k = kShield;
    double cx = w / 2, top = h * k.top, mid = h * k.shoulder, bottom = h * k.bottom;
    if (y < top || y > bottom)
        return false;
    double half = y < mid ? w * k.halfWidth : w * k.halfWidth * (bottom - y) / (bottom - mid);
    if (std::fabs(x - cx) > half)
        return false;
    bool hole = std::hypot(x - cx, y - h * k.holeY) < w * k.holeRadius ||
                (std::fabs(x - cx) < w * k.slotHalfWidth && y > h * k.holeY && y < h * k.slotBottom);
    return !hole;
}

// The program's icon: the shield alone. The window's is 48 pixels, and so is
// the SVG's nominal size.
constexpr int kWindowIconSize = 48;

wxImage Icon(int s)
{
    return Draw(s, s, kBlue, [=](double x, double y) { return Shield(x, y, s, s); });
}

// The same shield as an SVG of s by s units: the outline, and the key hole
// cut out of it (even-odd fill) as one path, the slot's sides meeting the
// round part where they cross it.
std::string IconSvg(int s)
{
    const ShieldShape& k = kShield;
    double cx = s / 2.0, half = s * k.halfWidth, r = s * k.holeRadius, slot = s * k.slotHalfWidth;
    double holeY = s * k.holeY, meet = holeY + std::sqrt(r * r - slot * slot);
    std::ostringstream svg;
    svg.imbue(std::locale::classic());
    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << s << "\" height=\"" << s << "\" viewBox=\"0 0 " << s
        << ' ' << s << "\">\n"
        << "  <title>Ostrane Device Manager</title>\n"
        << "  <path fill=\"#" << std::hex;
    for (unsigned char c : {kBlue.r, kBlue.g, kBlue.b})
        svg << (c < 16 ? "0" : "") << static_cast<int>(c);
    svg << std::dec << "\" fill-rule=\"evenodd\" d=\""
        << "M " << cx - half << ' ' << s * k.top << " H " << cx + half << " V " << s * k.shoulder << " L " << cx << ' '
        << s * k.bottom << " L " << cx - half << ' ' << s * k.shoulder << " Z "
        << "M " << cx - slot << ' ' << s * k.slotBottom << " V " << meet << " A " << r << ' ' << r << " 0 1 1 "
        << cx + slot << ' ' << meet << " V " << s * k.slotBottom << " Z\"/>\n"
        << "</svg>\n";
    return svg.str();
}

wxImage Logo(int w, int h)
{
    wxImage image = Draw(w, h, kBlue, [=](double x, double y) { return x < h && Shield(x, y, h, h); });
    // "ZERV" as block letters right of the shield: four letters of 5u from
    // x0, the last one 4u wide, so the picture needs x0 + 19u of width.
    double u = h / 10.0, x0 = h * 1.15, top = h * 0.25, bottom = h * 0.75;
    wxImage letters = Draw(w, h, kGold, [=](double x, double y) {
        if (y < top || y > bottom)
            return false;
        double lx = x - x0, ly = (y - top) / (bottom - top);
        int letter = static_cast<int>(lx / (5 * u));
        double px = (lx - letter * 5 * u) / (4 * u);
        if (lx < 0 || px > 1)
            return false;
        double t = 0.22;
        switch (letter) {
        case 0: return ly < t || ly > 1 - t || std::fabs(px - (1 - ly)) < t * 0.8;     // Z
        case 1: return px < t || ly < t || ly > 1 - t || std::fabs(ly - 0.5) < t / 2;  // E
        case 2:
            return px < t || ly < t || std::fabs(ly - 0.5) < t / 2 || (px > 1 - t && ly < 0.5) ||
                   (ly > 0.5 && std::fabs(px - ly) < t * 0.8);  // R
        case 3:
            return std::fabs(px - 0.5 - (ly - 1) * 0.5) < t * 0.6 ||
                   std::fabs(px - 0.5 + (ly - 1) * 0.5) < t * 0.6;  // V
        default: return false;
        }
    });
    Over(image, letters, kGold);
    return image;
}

// The object browser's 24-pixel pictures: a key (a ring and a bit), and a
// certificate (a sheet with a seal).
bool Key(double x, double y)
{
    double ring = std::hypot(x - 7, y - 12);
    bool head = ring < 6 && ring > 2.5;
    bool shaft = x > 11 && x < 22 && y > 10.5 && y < 13.5;
    bool bit = (x > 17 && x < 19.5 && y > 13 && y < 17) || (x > 20 && x < 22 && y > 13 && y < 16);
    return head || shaft || bit;
}

bool Sheet(double x, double y) { return x > 3 && x < 21 && y > 3 && y < 19 && !(x > 6 && x < 18 && y > 6 && y < 16); }

wxImage Certificate(int s)
{
    wxImage image = Draw(s, s, kBlue, Sheet);
    Over(image,
         Draw(s, s, kDark,
              [](double x, double y) { return x > 7 && x < 17 && ((y > 8 && y < 9) || (y > 11 && y < 12)); }),
         kDark);
    Over(image, Draw(s, s, kGold, [](double x, double y) { return std::hypot(x - 17, y - 18) < 4; }), kGold);
    return image;
}

bool Save(const wxImage& image, const std::string& folder, const std::string& name)
{
    std::string path = folder + "/" + name;
    if (image.SaveFile(path, wxBITMAP_TYPE_PNG))
        return true;
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return false;
}

bool SaveText(const std::string& text, const std::string& folder, const std::string& name)
{
    std::string path = folder + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (out)
        return true;
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PICTURE_FOLDER ICON_FOLDER [ICON_SIZE...]\n", argv[0]);
        return 2;
    }
    wxInitializer init;
    wxImage::AddHandler(new wxPNGHandler);
    std::string folder = argv[1], icons = argv[2];
    bool ok = Save(Logo(130, 40), folder, "logo.png") && Save(Sync(40), folder, "sync.png") &&
              Save(Cogs(40), folder, "cogs.png") && Save(Icon(kWindowIconSize), folder, "hsmtool.png") &&
              Save(Certificate(24), folder, "certificate.png") && Save(Draw(24, 24, kBlue, Key), folder, "key.png") &&
              Save(Draw(24, 24, kGold, Key), folder, "private-key.png");
    for (int i = 3; ok && i < argc; ++i) {
        int size = std::atoi(argv[i]);
        if (size < 1 || size > 1024) {
            std::fprintf(stderr, "not an icon size: %s\n", argv[i]);
            return 2;
        }
        ok = Save(Icon(size), icons, "zerv-manager-" + std::to_string(size) + ".png");
    }
    return ok && SaveText(IconSvg(kWindowIconSize), icons, "zerv-manager.svg") ? 0 : 1;
}
