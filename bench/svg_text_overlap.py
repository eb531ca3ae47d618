#!/usr/bin/env python3
"""Measures where the text of one diagram SVG lands, as the diagram tests do
(tests/diagram/svg_text_boxes.h): every line of text gets a box from its x, y, font size, anchor
and baseline (after the transforms of its groups), its width estimated as EM share of the font
size per display column. Reports lines lying on each other (a turned line by its turned box),
lines outside the view box, and, with --shapes, lines that cross the outline of a rectangle
without lying inside it.

usage: bench/svg_text_overlap.py [--em 0.55] [--shapes] [--quiet] FILE.svg...
Prints per file: "FILE overlaps=N outside=M crossing=K" and, unless --quiet, the faults.
"""
import math
import re
import sys
import unicodedata


def columns(text):
    total = 0
    for ch in text:
        cp = ord(ch)
        if cp < 0x20:
            continue
        if cp < 0x7F:
            total += 1
            continue
        if unicodedata.combining(ch) or cp in (0x200D,) or 0xFE00 <= cp <= 0xFE0F:
            continue
        total += 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1
    return total


def numbers(s):
    return [float(v) for v in re.findall(r"-?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?", s)]


def mul(m, n):
    a, b, c, d, e, f = m
    a2, b2, c2, d2, e2, f2 = n
    return (a * a2 + c * b2, b * a2 + d * b2, a * c2 + c * d2, b * c2 + d * d2, a * e2 + c * f2 + e, b * e2 + d * f2 + f)


def apply(m, x, y):
    a, b, c, d, e, f = m
    return (a * x + c * y + e, b * x + d * y + f)


def transform(t):
    m = (1, 0, 0, 1, 0, 0)
    for name, args in re.findall(r"(\w+)\s*\(([^)]*)\)", t):
        v = numbers(args)
        step = (1, 0, 0, 1, 0, 0)
        if name == "translate" and v:
            step = (1, 0, 0, 1, v[0], v[1] if len(v) > 1 else 0)
        elif name == "scale" and v:
            step = (v[0], 0, 0, v[1] if len(v) > 1 else v[0], 0, 0)
        elif name == "rotate" and v:
            r = v[0] * math.pi / 180
            rot = (math.cos(r), math.sin(r), -math.sin(r), math.cos(r), 0, 0)
            step = mul(mul((1, 0, 0, 1, v[1], v[2]), rot), (1, 0, 0, 1, -v[1], -v[2])) if len(v) >= 3 else rot
        m = mul(m, step)
    return m


def decls(style):
    out = {}
    for part in style.split(";"):
        if ":" in part:
            k, v = part.split(":", 1)
            out[k.strip()] = v.strip()
    return out


def font_size(value, inherited):
    v = numbers(value)
    if not v:
        return inherited
    if "em" in value:
        return v[0] * inherited
    if "ex" in value:
        return v[0] * inherited / 2
    return v[0]


def apply_style(s, d):
    s = dict(s)
    if "font-size" in d:
        s["fs"] = font_size(d["font-size"], s["fs"])
    if "text-anchor" in d:
        s["anchor"] = d["text-anchor"]
    if "dominant-baseline" in d:
        s["baseline"] = d["dominant-baseline"]
    if "alignment-baseline" in d and s["baseline"] == "auto":
        s["baseline"] = d["alignment-baseline"]
    return s


TAG = re.compile(r"<(/?)([\w:-]+)((?:\s+[\w:-]+\s*=\s*(?:\"[^\"]*\"|'[^']*'))*)\s*(/?)>|<!--.*?-->|<\?.*?\?>", re.S)


def parse(svg):
    tags = []
    pos = 0
    for m in TAG.finditer(svg):
        if m.group(2) is None:
            continue
        attrs = {k: v1 if v1 else v2 for k, v1, v2 in re.findall(r"([\w:-]+)\s*=\s*(?:\"([^\"]*)\"|'([^']*)')", m.group(3) or "")}
        tags.append([m.group(1) == "/", m.group(2), attrs, m.group(4) == "/", m.end()])
    for i, t in enumerate(tags):
        end = tags[i + 1][4] if i + 1 < len(tags) else len(svg)
        nxt = svg.find("<", t[4])
        t.append(svg[t[4]:nxt if nxt >= 0 else len(svg)])
    return tags


def unescape(s):
    return re.sub(r"&[^;]{1,7};", "?", s)


def measure(svg, em):
    tags = parse(svg)
    by_class = {}
    for t in tags:
        if not t[0] and t[1] == "style":
            for sel, body in re.findall(r"([^{}]*)\{([^}]*)\}", t[5]):
                d = decls(body)
                for one in sel.split(","):
                    one = one.strip()
                    last = re.split(r"[ >]", one)[-1] if one else ""
                    key = last.split(".", 1)[1] if "." in last else last
                    by_class.setdefault(key, {}).update(d)
    view = None
    texts, rects = [], []
    stack = [("", (1, 0, 0, 1, 0, 0), {"fs": 16, "anchor": "start", "baseline": "auto"})]
    pen = [0, 0]

    def emit(raw, s, m, index):
        text = unescape(raw).strip()
        if not text:
            return
        fs = s["fs"]
        w = columns(text) * em * fs
        x, y = pen
        left = x - w / 2 if s["anchor"] == "middle" else x - w if s["anchor"] == "end" else x
        top = y - fs / 2 if s["baseline"] in ("middle", "central") else y if s["baseline"] in ("hanging", "text-before-edge") else y - 0.8 * fs
        pts = [apply(m, px, py) for px, py in ((left, top), (left + w, top), (left + w, top + fs), (left, top + fs))]
        texts.append((text, min(p[0] for p in pts), min(p[1] for p in pts), max(p[0] for p in pts), max(p[1] for p in pts), index, pts))

    def num(a, k, fs):
        if k not in a:
            return None
        v = numbers(a[k])
        if not v:
            return None
        return v[0] * fs if "em" in a[k] else v[0]

    for index, (closing, name, attrs, selfc, _, after) in enumerate(tags):
        if closing:
            if len(stack) > 1:
                stack.pop()
            if stack[-1][0] == "text":
                emit(after, stack[-1][2], stack[-1][1], index)
            continue
        if name == "svg" and view is None:
            v = numbers(attrs.get("viewBox", ""))
            view = v if len(v) == 4 else [0, 0, float(attrs.get("width", 0)), float(attrs.get("height", 0))]
        s = stack[-1][2]
        if name in ("text", "tspan") and "text" in by_class:
            s = apply_style(s, by_class["text"])
        for c in attrs.get("class", "").split():
            if c in by_class:
                s = apply_style(s, by_class[c])
        s = apply_style(s, attrs)
        if "style" in attrs:
            s = apply_style(s, decls(attrs["style"]))
        m = stack[-1][1]
        if "transform" in attrs:
            m = mul(m, transform(attrs["transform"]))
        if name in ("text", "tspan"):
            fs = s["fs"]
            if name == "text":
                pen[:] = [0, 0]
            for k, i in (("x", 0), ("y", 1)):
                v = num(attrs, k, fs)
                if v is not None:
                    pen[i] = v
            for k, i in (("dx", 0), ("dy", 1)):
                v = num(attrs, k, fs)
                if v is not None:
                    pen[i] += v
            if not selfc:
                emit(after, s, m, index)
        if name == "rect":
            g = lambda k: float(numbers(attrs.get(k, "0"))[0]) if numbers(attrs.get(k, "0")) else 0.0
            x0, y0 = g("x"), g("y")
            pts = [apply(m, px, py) for px, py in ((x0, y0), (x0 + g("width"), y0), (x0 + g("width"), y0 + g("height")), (x0, y0 + g("height")))]
            rects.append((min(p[0] for p in pts), min(p[1] for p in pts), max(p[0] for p in pts), max(p[1] for p in pts), index, pts))
        if not selfc:
            stack.append((name, m, s))
    return view or [0, 0, 0, 0], texts, rects


def overlap(a, b, tol=0.5):
    if not (min(a[3], b[3]) - max(a[1], b[1]) > tol and min(a[4], b[4]) - max(a[2], b[2]) > tol):
        return False
    # Turned boxes (a commit label at 45 degrees): their outlines, separated along any side's normal.
    p, q = a[6], b[6]
    for poly in (p, q):
        for i in range(4):
            (x1, y1), (x2, y2) = poly[i], poly[(i + 1) % 4]
            nx, ny = y2 - y1, x1 - x2
            length = math.hypot(nx, ny)
            if length == 0:
                continue
            pa = [(nx * x + ny * y) / length for x, y in p]
            pb = [(nx * x + ny * y) / length for x, y in q]
            if min(max(pa), max(pb)) - max(min(pa), min(pb)) <= tol:
                return False
    return True


def main(argv):
    em, shapes, quiet = 0.55, False, False
    files = []
    i = 0
    while i < len(argv):
        if argv[i] == "--em":
            em = float(argv[i + 1])
            i += 1
        elif argv[i] == "--shapes":
            shapes = True
        elif argv[i] == "--quiet":
            quiet = True
        else:
            files.append(argv[i])
        i += 1
    for f in files:
        view, texts, rects = measure(open(f, encoding="utf-8").read(), em)
        faults = []
        over = out = cross = 0
        for i in range(len(texts)):
            for j in range(i + 1, len(texts)):
                if overlap(texts[i], texts[j]):
                    over += 1
                    faults.append(f'overlap "{texts[i][0]}" on "{texts[j][0]}"')
        vx, vy, vw, vh = view
        for t in texts:
            if t[1] < vx - 0.5 or t[2] < vy - 0.5 or t[3] > vx + vw + 0.5 or t[4] > vy + vh + 0.5:
                out += 1
                faults.append(f'outside "{t[0]}" [{t[1]:.0f},{t[2]:.0f},{t[3]:.0f},{t[4]:.0f}] view {view}')
        if shapes:
            for t in texts:
                for r in rects:
                    inside = t[1] >= r[0] - 0.5 and t[2] >= r[1] - 0.5 and t[3] <= r[2] + 0.5 and t[4] <= r[3] + 0.5
                    if overlap(t, (None,) + r[:4] + (None, r[5])) and not inside:
                        contains = r[0] <= t[1] and r[2] >= t[3] and r[1] <= t[2] and r[3] >= t[4]
                        if not contains:
                            cross += 1
                            faults.append(f'crosses "{t[0]}" rect [{r[0]:.0f},{r[1]:.0f},{r[2]:.0f},{r[3]:.0f}]')
                            break
        print(f"{f} overlaps={over} outside={out} crossing={cross}")
        if not quiet:
            for x in faults[:40]:
                print("   ", x)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
