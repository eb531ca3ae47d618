#!/usr/bin/env python3
"""Measures the geometry of one drawn graph, read from its SVG: either the diagram renderer's
flowchart SVG or Graphviz dot's -Tsvg output (recognised by its node groups).

Prints one line: "width length through nodes labels crossed", where width is the width of the
node boxes' extent and length the total length of all edge curves, both in node heights (the
median node box height), through the number of edges whose curve enters the box of a node other
than its own two ends, nodes the number of node boxes found, labels the number of edge labels and
crossed the number of labels whose box another edge than their own runs through.

A label's box: ours, the white box drawn under it; dot's, the extent of its text (dot draws no
box), estimated as half the font size per character wide and the font size high, from 0.8 of it
above the baseline. A label's own edge: dot's, the edge whose group holds it; ours, the edge
that passes nearest to the label's centre (the label sits on its edge).

usage: bench/svg_geometry.py FILE.svg
"""
import html
import math
import re
import sys

NUMBER = r"-?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?"


def attributes(tag):
    return {k: v for k, v in re.findall(r'([\w:-]+)="([^"]*)"', tag)}


def path_pieces(d):
    """The path as a list of polylines sampled along it: lines kept, cubic curves sampled."""
    tokens = re.findall(r"[MLCZmlcz]|" + NUMBER, d)
    points = []
    i = 0
    command = None
    current = (0.0, 0.0)

    def take(n):
        nonlocal i
        values = [float(t) for t in tokens[i:i + n]]
        i += n
        return values

    while i < len(tokens):
        if tokens[i] in "MLCZmlcz":
            command = tokens[i]
            i += 1
            continue
        if command == "M":
            x, y = take(2)
            current = (x, y)
            points.append(current)
            command = "L"
        elif command == "L":
            x, y = take(2)
            current = (x, y)
            points.append(current)
        elif command == "C":
            x1, y1, x2, y2, x, y = take(6)
            x0, y0 = current
            for k in range(1, 25):
                t = k / 24
                s = 1 - t
                points.append((s * s * s * x0 + 3 * s * s * t * x1 + 3 * s * t * t * x2 + t * t * t * x,
                               s * s * s * y0 + 3 * s * s * t * y1 + 3 * s * t * t * y2 + t * t * t * y))
            current = (x, y)
        else:
            i += 1
    return points


def read_dot(text):
    nodes = {}
    edges = []
    labels = []
    for group in re.finditer(r'<g id="[^"]*" class="(node|edge)">(.*?)</g>', text, re.S):
        kind, body = group.group(1), group.group(2)
        title = html.unescape(re.search(r"<title>(.*?)</title>", body, re.S).group(1))
        if kind == "node":
            poly = re.search(r'<polygon[^>]*points="([^"]*)"', body)
            xy = [tuple(map(float, p.split(","))) for p in poly.group(1).split()]
            xs = [p[0] for p in xy]
            ys = [p[1] for p in xy]
            nodes[title] = (min(xs), min(ys), max(xs), max(ys))
        else:
            path = re.search(r'<path[^>]*\sd="([^"]*)"', body)
            tail, head = title.split("->")
            edges.append((tail.split(":")[0], head.split(":")[0], path_pieces(path.group(1))))
            for tag, words in re.findall(r"(<text [^>]*>)(.*?)</text>", body, re.S):
                a = attributes(tag)
                size = float(a.get("font-size", "14"))
                half = len(html.unescape(words)) * size * 0.25
                x, y = float(a["x"]), float(a["y"])
                labels.append(((x - half, y - 0.8 * size, x + half, y + 0.2 * size), len(edges) - 1))
    return nodes, edges, labels


def read_ours(text):
    boxes = []
    labels = []
    for tag in re.findall(r"<rect [^>]*>", text):
        a = attributes(tag)
        # Node boxes carry a corner radius; label boxes are the rounded white ones.
        if "rx" not in a:
            continue
        x, y, w, h = (float(a[k]) for k in ("x", "y", "width", "height"))
        if a.get("stroke") == "#d0d5dd":
            labels.append(((x, y, x + w, y + h), None))
            continue
        boxes.append((x, y, x + w, y + h))
    nodes = {str(i): b for i, b in enumerate(boxes)}
    edges = []
    for tag in re.findall(r"<path [^>]*>", text):
        a = attributes(tag)
        if a.get("fill") != "none":
            continue
        points = path_pieces(a["d"])
        if len(points) < 2:
            continue
        # The ends: the boxes whose outlines lie nearest to the first and the last point.
        edges.append((nearest(nodes, points[0]), nearest(nodes, points[-1]), points))
    return nodes, edges, labels


def outline_distance(box, p):
    x0, y0, x1, y1 = box
    dx = max(x0 - p[0], 0, p[0] - x1)
    dy = max(y0 - p[1], 0, p[1] - y1)
    if dx == 0 and dy == 0:
        return 0.0
    return math.hypot(dx, dy)


def nearest(nodes, p):
    best, name = math.inf, None
    for k, box in nodes.items():
        d = outline_distance(box, p)
        if d < best:
            best, name = d, k
    return name


def enters(box, a, b, margin=1.0):
    """Whether the segment a-b enters the box shrunk by the margin."""
    x0, y0, x1, y1 = box[0] + margin, box[1] + margin, box[2] - margin, box[3] - margin
    if x0 >= x1 or y0 >= y1:
        return False
    # Liang-Barsky clipping of the segment against the open box.
    t0, t1 = 0.0, 1.0
    dx, dy = b[0] - a[0], b[1] - a[1]
    for p, q in ((-dx, a[0] - x0), (dx, x1 - a[0]), (-dy, a[1] - y0), (dy, y1 - a[1])):
        if p == 0:
            if q <= 0:
                return False
        else:
            r = q / p
            if p < 0:
                t0 = max(t0, r)
            else:
                t1 = min(t1, r)
            if t0 >= t1:
                return False
    return True


def segment_distance(p, a, b):
    dx, dy = b[0] - a[0], b[1] - a[1]
    length2 = dx * dx + dy * dy
    t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / length2))
    return math.hypot(p[0] - a[0] - dx * t, p[1] - a[1] - dy * t)


def crossed_labels(edges, labels, cell):
    """The number of labels whose box (shrunk by a unit) an edge other than their own enters."""
    grid = {}
    for k, (b, _) in enumerate(labels):
        for gx in range(int(b[0] // cell), int(b[2] // cell) + 1):
            for gy in range(int(b[1] // cell), int(b[3] // cell) + 1):
                grid.setdefault((gx, gy), []).append(k)
    entering = [set() for _ in labels]
    nearest_edge = [(math.inf, None) for _ in labels]
    for e, (_, _, points) in enumerate(edges):
        for a, b in zip(points, points[1:]):
            near = set()
            for gx in range(int(min(a[0], b[0]) // cell), int(max(a[0], b[0]) // cell) + 1):
                for gy in range(int(min(a[1], b[1]) // cell), int(max(a[1], b[1]) // cell) + 1):
                    near.update(grid.get((gx, gy), ()))
            for k in near:
                box = labels[k][0]
                if enters(box, a, b):
                    entering[k].add(e)
                centre = ((box[0] + box[2]) / 2, (box[1] + box[3]) / 2)
                d = segment_distance(centre, a, b)
                if d < nearest_edge[k][0]:
                    nearest_edge[k] = (d, e)
    crossed = 0
    for k, (_, own) in enumerate(labels):
        if own is None:
            own = nearest_edge[k][1]
        crossed += bool(entering[k] - {own})
    return crossed


def measure(text):
    nodes, edges, labels = read_dot(text) if 'class="node"' in text else read_ours(text)
    if not nodes:
        return 0, 0, 0, 0, 0, 0
    heights = sorted(b[3] - b[1] for b in nodes.values())
    unit = heights[len(heights) // 2] or 1
    width = max(b[2] for b in nodes.values()) - min(b[0] for b in nodes.values())
    # A grid of the boxes, so that each segment meets only the boxes near it.
    cell = 4 * unit
    grid = {}
    for name, b in nodes.items():
        for gx in range(int(b[0] // cell), int(b[2] // cell) + 1):
            for gy in range(int(b[1] // cell), int(b[3] // cell) + 1):
                grid.setdefault((gx, gy), []).append(name)
    length = 0.0
    through = 0
    for tail, head, points in edges:
        hit = False
        for a, b in zip(points, points[1:]):
            length += math.hypot(b[0] - a[0], b[1] - a[1])
            if hit:
                continue
            near = set()
            for gx in range(int(min(a[0], b[0]) // cell), int(max(a[0], b[0]) // cell) + 1):
                for gy in range(int(min(a[1], b[1]) // cell), int(max(a[1], b[1]) // cell) + 1):
                    near.update(grid.get((gx, gy), ()))
            for name in near:
                if name not in (tail, head) and enters(nodes[name], a, b):
                    hit = True
                    break
        through += hit
    return width / unit, length / unit, through, len(nodes), len(labels), crossed_labels(edges, labels, cell)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        width, length, through, count, labels, crossed = measure(f.read())
    print(f"{width:.1f} {length:.1f} {through} {count} {labels} {crossed}")


if __name__ == "__main__":
    main()
