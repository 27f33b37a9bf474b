"""Independent decoding of a voxel grid with numpy.

Input file: first line "ox oy oz rx ry rz sx sy sz", then one column word per
line (row-major, y outer). Prints "m x y z" for every marked and "u x y z"
for every unknown voxel, y outermost, then x, then z.
"""
import sys

import numpy as np

with open(sys.argv[1]) as f:
    head = f.readline().split()
    ox, oy, oz = (np.float32(v) for v in head[0:3])
    rx, ry, rz = (float(v) for v in head[3:6])
    sx, sy, sz = (int(v) for v in head[6:9])
    words = np.array([int(line) for line in f if line.strip()], dtype=np.uint64)

grid = words[: sx * sy].reshape(sy, sx)
for y in range(sy):
    for x in range(sx):
        w = int(grid[y, x])
        for z in range(sz):
            low = (w >> z) & 1
            high = (w >> (z + 16)) & 1
            n = low + high
            if n == 0:
                continue
            cx = float(ox) + (x + 0.5) * rx
            cy = float(oy) + (y + 0.5) * ry
            cz = float(oz) + (z + 0.5) * rz
            print("m" if n == 2 else "u", repr(cx), repr(cy), repr(cz))
