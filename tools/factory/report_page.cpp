// index.html: the run as one page a browser shows without a network or a
// script. Every figure is inline SVG drawn here.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "factory/analysis.h"
#include "factory/checks.h"
#include "factory/report_files.h"

namespace factory {
namespace {

// The dash for a missing value is a character reference, so the result goes into the page as it
// is; passed through markup() its ampersand would be escaped and the reference shown as text.
// Whole values lose their decimals: 3 gives "3", 2.5 gives "2.50".
std::string number(double value) {
    if (std::isnan(value)) return "&#8212;";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    return fixed(value, value == std::round(value) ? 0 : 2);
}

// SVG coordinates, to a tenth of a user unit.
std::string coord(double v) { return fixed(v, 1); }

// The same width as `figure` and `svg` have in kStyle, so that one user unit is one CSS pixel and
// the 10px labels keep their size. Change them together.
constexpr double kFigureWidth = 480;

// The plot's area inside a figure.
struct Plot {
    // In SVG user units, with y growing downwards: bottom() is the larger y.
    double left, top, width, height;
    double right() const { return left + width; }
    double bottom() const { return top + height; }
};


// `cls` is written without escaping, so it has to be a plain class list from the code.
std::string svg_line(double x1, double y1, double x2, double y2, const char *cls) {
    return "<line class=\"" + std::string(cls) + "\" x1=\"" + coord(x1) + "\" y1=\"" + coord(y1) + "\" x2=\"" +
           coord(x2) + "\" y2=\"" + coord(y2) + "\"/>";
}

// Escapes the text itself; callers pass it plain, or it would be escaped twice.
std::string svg_text(double x, double y, const std::string &text, const char *anchor) {
    return "<text x=\"" + coord(x) + "\" y=\"" + coord(y) + "\" text-anchor=\"" + anchor + "\">" + markup(text) +
           "</text>";
}

// Rounds to whole numbers, which suits the grid's frequencies: 500 gives "500" and 2000 gives
// "2k", but 1500 would lose its half.
std::string hz_label(double hz) { return hz >= 1000 ? fixed(hz / 1000, 0) + "k" : fixed(hz, 0); }

// A plot of dB against log frequency: its frame, grid and labels.
struct LogPlot {
    Plot p;
    double low_hz, high_hz, top_db, bottom_db;

    // Equal ratios of frequency take equal widths. From 20 to 20000 Hz is three decades, so 200 Hz
    // lies a third of the way: 44 + 428 / 3 = 186.7. `hz` must be above 0 and is not held inside
    // the frame, so callers check shows_hz() where it may lie outside.
    double x(double hz) const { return p.left + std::log10(hz / low_hz) / std::log10(high_hz / low_hz) * p.width; }
    // Levels beyond the axis are held at its edge, so that silence at -inf dB draws along the
    // bottom instead of giving a coordinate no browser can read. On an axis from 0 to -140, -70 dB
    // comes to 8 + 0.5 * 160 = 88.
    double y(double db) const {
        return p.top + (top_db - std::clamp(db, bottom_db, top_db)) / (top_db - bottom_db) * p.height;
    }
    // The ends are left out, because the frame already has a line there. On an axis up to 20000 Hz
    // the 20000 Hz grid line and its label are skipped.
    bool shows_hz(double hz) const { return hz > low_hz && hz < high_hz; }
    bool shows_db(double db) const { return db <= top_db && db >= bottom_db; }

    // `step_db` must be above 0, or the loop over the levels would not end.
    std::string axes(double step_db, const char *unit) const {
        std::string s = "<rect class=\"frame\" x=\"" + coord(p.left) + "\" y=\"" + coord(p.top) + "\" width=\"" +
                        coord(p.width) + "\" height=\"" + coord(p.height) + "\"/>";
        for (const double hz : {50.0, 100.0, 200.0, 500.0, 1000.0, 2000.0, 5000.0, 10000.0, 20000.0, 40000.0}) {
            if (!shows_hz(hz)) continue;
            s += svg_line(x(hz), p.top, x(hz), p.bottom(), "grid");
            s += svg_text(x(hz), p.bottom() + 12, hz_label(hz), "middle");
        }
        // Labels from the top down; steps of `step_db` through 0 dB.
        for (double db = std::floor(top_db / step_db) * step_db; db >= bottom_db - 1e-9; db -= step_db) {
            // The top level gets its label but no grid line, since the frame runs there. The small
            // tolerance in the loop's condition keeps the bottom label when repeated subtraction
            // has drifted slightly below the limit.
            if (db < top_db) s += svg_line(p.left, y(db), p.right(), y(db), "grid");
            s += svg_text(p.left - 4, y(db) + 3, fixed(db, 0), "end");
        }
        s += svg_text(p.left - 4, p.bottom() + 12, "Hz", "end");
        s += svg_text(4, p.top + 8, unit, "start");
        return s;
    }
};

// Leaves the svg element open; each caller adds its content and the closing tag. The title is what
// a screen reader or a tooltip gives for the figure.
std::string svg_open(const char *cls, double height, const std::string &title) {
    return "<svg class=\"" + std::string(cls) + "\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
           coord(kFigureWidth) + " " + coord(height) + "\" role=\"img\"><title>" + markup(title) + "</title>";
}

// The spectrum from 20 Hz to half the rate, 0 to -140 dBFS, with the limits
// of the measurements made on this signal: frequencies as vertical lines,
// levels as horizontal ones.
std::string spectrum_svg(const Signal &signal, const std::vector<Measurement> &limits) {
    // The 44 units on the left hold the level labels and 8 stay free on the right, which leaves
    // 480 - 52 = 428 for the plot. It ends at 8 + 160 = 168, and the rest of the height of 190
    // holds the frequency labels. At a rate of 48000 the axis ends at 24000 Hz.
    const LogPlot plot{{44, 8, kFigureWidth - 52, 160}, 20, signal.rate / 2.0, 0, -140};
    const Plot &p = plot.p;
    std::string s = svg_open("spectrum", 190, "spectrum of " + signal.where) + plot.axes(20, "dBFS");
    std::string points;
    // One column per user unit of width. A signal too short for a spectrum gives no points, and
    // the figure then shows its frame and limits with an empty curve.
    for (const auto &pt : spectrum_curve(signal, plot.low_hz, plot.high_hz, static_cast<int>(p.width)))
        points += coord(plot.x(pt.first)) + "," + coord(plot.y(pt.second)) + " ";
    if (!points.empty()) points.pop_back();
    s += "<polyline class=\"curve\" points=\"" + points + "\"/>";
    for (const Measurement &m : limits) {
        // A failed measurement colours both of its bounds, whichever of them was missed.
        const char *cls = m.pass() ? "limit" : "limit failed";
        for (const double bound : {m.low, m.high}) {
            // An infinite bound is one that does not apply. Bounds in other units than Hz and dBFS
            // have no place on these axes and are passed over below.
            if (!std::isfinite(bound)) continue;
            if (m.unit == "Hz" && plot.shows_hz(bound))
                s += svg_line(plot.x(bound), p.top, plot.x(bound), p.bottom(), cls);
            else if (m.unit == "dBFS" && plot.shows_db(bound))
                s += svg_line(p.left, plot.y(bound), p.right(), plot.y(bound), cls);
        }
    }
    return s + "</svg>";
}

// The frequency a measurement was made at, when its "where" names one
// ("1000 Hz"); 0 otherwise.
double where_hz(const Measurement &m) {
    // The number must be followed by exactly " Hz" and nothing more. "1000 Hz" gives 1000; a text
    // that starts with no number leaves `end` at its start and gives 0, as does "1000 Hz left".
    char *end = nullptr;
    const double hz = std::strtod(m.where.c_str(), &end);
    return end != m.where.c_str() && std::string(end) == " Hz" && hz > 0 ? hz : 0;
}

// Measurements in dB made at frequencies (a frequency response), drawn
// against frequency with their limits, each point in its verdict's colour.
std::string response_figure(const std::string &name, const std::vector<Measurement> &points) {
    // The axis is symmetric about 0 dB and reaches half as far again as the largest value or
    // limit, with at least 3 dB each way so that a flat response does not look ragged.
    double span = 3;
    for (const Measurement &m : points)
        for (const double v : {m.value, m.low, m.high})
            if (std::isfinite(v)) span = std::max(span, std::fabs(v) * 1.5);
    // The step grows with the span to keep the labels few. With 5 dB as the largest figure the
    // span is 7.5 and the step 2; rounding up to a whole step then makes the axis run from 8 to
    // -8, so that its ends and 0 dB fall on labels.
    const double step = span <= 5 ? 1 : span <= 10 ? 2 : span <= 25 ? 5 : 10;
    span = std::ceil(span / step) * step;
    const LogPlot plot{{44, 8, kFigureWidth - 52, 160}, 20, 20000, span, -span};
    std::string s = svg_open("response", 190, name + " against frequency") + plot.axes(step, "dB");
    std::string curve, low, high, marks;
    // The points are joined in the order given, so they have to come sorted by frequency, as
    // response_figures() passes them; otherwise the curve would run back and forth.
    for (const Measurement &m : points) {
        const double hz = where_hz(m);
        const std::string x = coord(plot.x(hz));
        curve += x + "," + coord(plot.y(m.value)) + " ";
        // A point without this bound adds nothing to the limit's line, which then runs straight
        // between its neighbours.
        if (std::isfinite(m.low)) low += x + "," + coord(plot.y(m.low)) + " ";
        if (std::isfinite(m.high)) high += x + "," + coord(plot.y(m.high)) + " ";
        marks += std::string("<circle class=\"point ") + verdict(m.pass()) + "\" cx=\"" + x + "\" cy=\"" +
                 coord(plot.y(m.value)) + "\" r=\"2.5\"/>";
    }
    for (const std::string &bound : {low, high})
        if (!bound.empty()) s += "<polyline class=\"limit\" points=\"" + bound.substr(0, bound.size() - 1) + "\"/>";
    // The markers come after the curve because SVG paints in document order; this keeps them on
    // top.
    s += "<polyline class=\"curve\" points=\"" + curve.substr(0, curve.size() - 1) + "\"/>" + marks + "</svg>";
    return "<figure class=\"response\" data-name=\"" + markup(name) + "\"><figcaption>" + markup(name) + ": " +
           std::to_string(points.size()) + " frequencies</figcaption>" + s + "</figure>\n";
}

std::string response_figures(const std::vector<Measurement> &measurements) {
    // Names in order of first appearance, which sets the order of the figures; a name gets one
    // figure however many frequencies it was measured at.
    std::vector<std::string> names;
    for (const Measurement &m : measurements)
        if (m.unit == "dB" && where_hz(m) > 0 && std::find(names.begin(), names.end(), m.name) == names.end())
            names.push_back(m.name);
    std::string figures;
    for (const std::string &name : names) {
        std::vector<Measurement> points;
        for (const Measurement &m : measurements)
            if (m.name == name && m.unit == "dB" && where_hz(m) > 0) points.push_back(m);
        // The measurements come in the order they were made, which need not be by frequency.
        std::sort(points.begin(), points.end(),
                  [](const Measurement &a, const Measurement &b) { return where_hz(a) < where_hz(b); });
        figures += response_figure(name, points);
    }
    return figures;
}

// 10 ms from the middle of the signal, scaled to its own peak there.
std::string waveform_svg(const Signal &signal) {
    const Plot p{44, 6, kFigureWidth - 52, 80};
    // A hundredth of the rate is 10 ms: 480 samples at 48000 Hz. A shorter signal is shown whole.
    const size_t span = std::min(signal.samples.size(), static_cast<size_t>(signal.rate / 100));
    // Centres the window, away from the signal's start and end: with 48000 samples and a span of
    // 480 it begins at sample 23760. `span` is never larger than the signal, so the subtraction
    // cannot wrap.
    const size_t first = (signal.samples.size() - span) / 2;
    // Starting at 1 keeps the division by the peak valid for a silent stretch, which draws as a
    // flat line in the middle.
    int peak = 1;
    for (size_t i = first; i < first + span; ++i) peak = std::max(peak, std::abs(int{signal.samples[i]}));
    std::string s = svg_open("waveform", 104, "waveform of " + signal.where);
    s += "<rect class=\"frame\" x=\"" + coord(p.left) + "\" y=\"" + coord(p.top) + "\" width=\"" + coord(p.width) +
         "\" height=\"" + coord(p.height) + "\"/>";
    const double middle = p.top + p.height / 2;
    s += svg_line(p.left, middle, p.right(), middle, "grid");
    s += svg_text(p.left - 4, p.top + 8, "+", "end") + svg_text(p.left - 4, p.bottom(), "-", "end");
    // The scale differs from figure to figure, so the caption gives the level that the full height
    // stands for; without it a faint signal would look like a loud one.
    s += svg_text(p.left, p.bottom() + 14,
                  "10 ms, full height " + (peak > 1 ? dbfs_text(dbfs(peak)) : std::string("1 LSB")), "start");
    std::string points;
    // At most one point per user unit of width: every sample when they fit.
    const size_t step = std::max<size_t>(1, span / static_cast<size_t>(p.width));
    // The step is a whole number, rounded down: 480 samples over 428 units are all drawn, and 960
    // are drawn every second one. The skipped samples are not looked at, so a single peak among
    // them does not show.
    for (size_t i = 0; i < span; i += step) {
        // The last sample of the window belongs at the right edge, hence span - 1; a lone sample
        // would divide by zero and is put at the left edge instead.
        const double x = p.left + (span > 1 ? static_cast<double>(i) / (span - 1) : 0) * p.width;
        // Subtracted because y grows downwards. A sample at the peak lies exactly on the frame.
        const double y = middle - signal.samples[first + i] / static_cast<double>(peak) * p.height / 2;
        points += coord(x) + "," + coord(y) + " ";
    }
    if (!points.empty()) points.pop_back();
    return s + "<polyline class=\"curve\" points=\"" + points + "\"/></svg>";
}

std::string figure(const Signal &signal, const std::vector<Measurement> &measurements) {
    std::vector<Measurement> limits;
    // Signals and measurements are tied by the exact text of `where`; a measurement named
    // differently gets no limit line here but is still in the table.
    for (const Measurement &m : measurements)
        if (m.where == signal.where) limits.push_back(m);
    // A rate of 0 gives a length of 0 s instead of a division by zero.
    const double seconds = signal.rate ? static_cast<double>(signal.samples.size()) / signal.rate : 0;
    return "<figure class=\"signal\" data-where=\"" + markup(signal.where) + "\"><figcaption>" + markup(signal.where) +
           ": " + std::to_string(signal.samples.size()) + " samples at " + std::to_string(signal.rate) + " Hz (" +
           fixed(seconds, 3) + " s)</figcaption>" + spectrum_svg(signal, limits) + waveform_svg(signal) +
           "</figure>\n";
}

std::string measurements_table(const std::vector<Measurement> &measurements) {
    std::string t = "<table class=\"measurements\"><thead><tr><th>where</th><th>measurement</th><th>value</th>"
                    "<th>unit</th><th>low</th><th>high</th><th>verdict</th></tr></thead><tbody>\n";
    for (const Measurement &m : measurements)
        t += std::string("<tr class=\"") + verdict(m.pass()) + "\"><td>" + markup(m.where) + "</td><td>" + markup(m.name) +
             "</td><td class=\"value\">" + number(m.value) + "</td><td>" + markup(m.unit) + "</td><td>" +
             number(m.low) + "</td><td>" + number(m.high) + "</td><td class=\"verdict\">" + verdict(m.pass()) +
             "</td></tr>\n";
    return t + "</tbody></table>\n";
}

// A row's verdict as a class name: "pass", "fail", "untested".
const char *verdict_class(Verdict v) { return v == Verdict::untested ? "untested" : verdict(v); }

// Draws one row as a collapsible section: the summary line holds what is needed at a glance, and
// the facts, notes, measurements and figures unfold below it. The number, test and verdict are
// repeated as data attributes, so a program can find a row without reading its text.
std::string row_section(const RowRecord &r) {
    const Outcome &o = r.outcome;
    // The same joining as sent_text() in report.cpp, so that page and table show a call alike;
    // change both together.
    std::string sent = r.row.function;
    for (size_t i = 0; i < o.sent.size(); ++i) sent += (i ? ", " : " ") + o.sent[i];
    const Verdict v = o.verdict();
    std::string s = "<section class=\"row " + std::string(verdict_class(v)) + "\" id=\"row-" +
                    std::to_string(r.number) + "\" data-number=\"" + std::to_string(r.number) + "\" data-test=\"" +
                    markup(r.row.test) + "\" data-verdict=\"" + verdict(v) + "\">\n";
    // A failed row starts unfolded, so its details show without a click.
    s += std::string("<details") + (o.failed() ? " open" : "") + "><summary><span class=\"verdict\">" +
         verdict_cell(v) + "</span> <span class=\"number\">" + std::to_string(r.number) +
         "</span> <span class=\"test\">" + markup(r.row.test) + "</span>";
    if (o.failed()) s += " <span class=\"reason\">" + markup(failure_reason(o)) + "</span>";
    if (v == Verdict::untested) s += " <span class=\"untested\">" + markup(o.untested) + "</span>";
    s += "</summary>\n<dl class=\"facts\"><dt>sent</dt><dd>" + markup(sent) + "</dd><dt>routes</dt><dd>" +
         markup(o.routes) + "</dd><dt>streams</dt><dd>" + markup(o.streams) + "</dd><dt>measured</dt><dd>" +
         markup(o.measured) + "</dd></dl>\n";
    if (!o.notes.empty()) {
        s += "<ul class=\"notes\">";
        for (const std::string &n : o.notes) s += "<li>" + markup(n) + "</li>";
        s += "</ul>\n";
    }
    s += measurements_table(o.measurements);
    // The responses are drawn from measurements alone, so a row that kept no signal can still have
    // figures.
    s += "<div class=\"figures\">\n" + response_figures(o.measurements);
    for (const Signal &signal : o.signals) s += figure(signal, o.measurements);
    // Closes the div just opened, and the details and section elements opened further up, in that
    // order.
    return s + "</div>\n</details>\n</section>\n";
}

// The class names here are the ones the functions above write, including the words verdict() and
// verdict_class() give. The text goes into the style element unescaped, so it must not hold a
// closing style tag.
const char kStyle[] = R"(
body { font: 14px/1.4 sans-serif; margin: 0 1.5em 2em; color: #1f2328; }
h1 { font-size: 1.4em; margin: 0.8em 0 0.4em; }
table { border-collapse: collapse; }
td, th { padding: 0.15em 0.6em; text-align: left; }
.summary th { font-weight: normal; color: #59636e; }
.yield.pass { color: #1a7f37; } .yield.fail { color: #cf222e; }
section.row { margin: 0.6em 0; border-left: 8px solid; border-radius: 3px; background: #f6f8fa; }
section.row.pass { border-color: #1a7f37; } section.row.fail { border-color: #cf222e; background: #fff1f0; }
section.row.untested { border-color: #8c959f; }
summary { padding: 0.4em 0.6em; cursor: pointer; font-weight: bold; }
summary .verdict { display: inline-block; min-width: 3em; padding: 0 0.4em; color: #fff; text-align: center; border-radius: 3px; }
.row.pass summary .verdict { background: #1a7f37; } .row.fail summary .verdict { background: #cf222e; }
.row.untested summary .verdict { background: #6e7781; }
.untested { font-weight: normal; color: #59636e; }
.reason { font-weight: normal; color: #82071e; }
details > :not(summary) { margin-left: 1em; }
dl.facts { display: grid; grid-template-columns: max-content auto; gap: 0 1em; }
dl.facts dt { color: #59636e; } dl.facts dd { margin: 0; }
.measurements tr.fail td { color: #cf222e; font-weight: bold; }
.measurements td.value { text-align: right; font-variant-numeric: tabular-nums; }
.figures { display: flex; flex-wrap: wrap; gap: 1em; }
figure { margin: 0.5em 0; width: 480px; }
figcaption { color: #59636e; }
svg { display: block; width: 480px; background: #fff; }
svg text { font: 10px sans-serif; fill: #59636e; }
svg .frame { fill: none; stroke: #8c959f; }
svg .grid { stroke: #d0d7de; stroke-width: 0.5; }
svg .curve { fill: none; stroke: #0969da; stroke-width: 1; }
svg .limit { stroke: #bf8700; stroke-dasharray: 4 3; }
svg .limit.failed { stroke: #cf222e; }
svg polyline.limit { fill: none; }
svg .point.pass { fill: #0969da; } svg .point.fail { fill: #cf222e; }
)";

}  // namespace

std::vector<std::pair<double, double>> spectrum_curve(const Signal &signal, double low_hz, double high_hz,
                                                      int columns) {
    std::vector<std::pair<double, double>> curve;
    // One sample or no rate gives no spectrum to speak of; the empty curve is the caller's to
    // handle.
    if (signal.samples.size() < 2 || signal.rate == 0) return curve;
    const analysis::Spectrum s = analysis::spectrum(signal.samples, signal.rate);
    const size_t last = s.magnitude.size() - 1;
    for (int c = 0; c < columns; ++c) {
        // The column edges are spaced by equal ratios: from 20 to 20000 Hz in three columns they
        // are 20, 200, 2000 and 20000.
        const double from_hz = low_hz * std::pow(high_hz / low_hz, static_cast<double>(c) / columns);
        const double to_hz = low_hz * std::pow(high_hz / low_hz, static_cast<double>(c + 1) / columns);
        // The geometric mean is the middle on a log axis: for 20 to 200 Hz it is 63.2, not 110.
        const double centre_hz = std::sqrt(from_hz * to_hz);
        // Rounding both edges up makes the column take the bins from its lower edge up to but not
        // including its upper one, so a bin on a shared edge is counted once. With bins 10 Hz
        // apart, 195 to 212 Hz covers bins 20 and 21, while 21 to 24 Hz covers none and takes the
        // bin at its centre.
        const auto first = static_cast<size_t>(std::ceil(from_hz / s.bin_hz()));
        const auto end = std::min(last + 1, static_cast<size_t>(std::ceil(to_hz / s.bin_hz())));
        // A column narrower than a bin shows the bin it lies in.
        double peak = first < end ? 0 : s.magnitude[std::min(last, s.bin_of(centre_hz))];
        for (size_t k = first; k < end; ++k) peak = std::max(peak, s.magnitude[k]);
        // The point stands at the column's centre, not at the bin's own frequency, so a tone can
        // be drawn up to half a column off.
        curve.emplace_back(centre_hz, analysis::amplitude_db(peak));
    }
    return curve;
}

std::string report_page(const RunRecord &record) {
    const RunInfo &run = record.run;
    Tally t;
    for (const RowRecord &r : record.rows) t.count(r.outcome.verdict());
    const std::string unit = run.serial.empty() ? "unit without serial" : "unit " + run.serial;
    std::string h = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    // Nothing is fetched: the page is whole as it is.
    h += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n";
    // The style block is why the policy above allows inline styles. kStyle goes in as it is, the
    // run's id escaped.
    h += "<title>Factory run " + markup(run.id) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
    h += "<header id=\"summary\">\n<h1>Factory run of " + markup(unit) + "</h1>\n<table class=\"summary\">\n";
    // A missing serial or station is said in words, so that it is not taken for a fault of the
    // page; the other facts are left blank when unknown.
    const std::pair<const char *, std::string> facts[] = {
        {"unit", run.serial.empty() ? "(no serial)" : run.serial},
        {"station", run.station.empty() ? "(unnamed)" : run.station},
        {"time", run.time},
        {"run", run.id},
        {"library", run.library + (run.library_version.empty() ? "" : " " + run.library_version)},
        {"build id", run.library_build_id},
        {"card", run.card},
        {"tinyalsa", run.tinyalsa}};
    for (const auto &f : facts)
        h += "<tr><th>" + markup(f.first) + "</th><td>" + markup(f.second) + "</td></tr>\n";
    // The yield is of the rows that test something.
    const int tested = t.passed + t.failed;
    // With 7 passed, 1 failed and 2 untested this is 7 of 8, "87.5 %". A run in which nothing was
    // tested shows "-" instead of dividing by zero.
    const std::string yield = tested ? fixed(100.0 * t.passed / tested, 1) + " %" : "-";
    h += std::string("<tr><th>yield</th><td class=\"yield ") + verdict(t.failed == 0) + "\">" +
         std::to_string(t.passed) + " of " + std::to_string(tested) + " rows passed (" + yield + "), " +
         std::to_string(t.untested) + " n/a</td></tr>\n</table>\n</header>\n<main>\n";
    // Failed rows first, open; then the rest, closed; each group in the plan's order.
    for (const bool failed : {true, false})
        for (const RowRecord &r : record.rows)
            if (r.outcome.failed() == failed) h += row_section(r);
    return h + "</main>\n</body>\n</html>\n";
}

}  // namespace factory
