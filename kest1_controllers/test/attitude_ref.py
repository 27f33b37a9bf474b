"""Attitude helpers of the policy references: Z-Y-X Euler angles (yaw, pitch,
roll) of quaternions (w, x, y, z) and back, and R = Rz(yaw) Ry(pitch) Rx(roll)."""
import math

import numpy as np


def quat_to_zyx(w, x, y, z):
    yaw = math.atan2(2 * (w * z + x * y), w * w + x * x - y * y - z * z)
    s = max(min(2 * (w * y - x * z), 0.99999), -1.0)
    return yaw, math.asin(s), math.atan2(2 * (w * x + y * z), w * w - x * x - y * y + z * z)


def rot_zyx(yaw, pitch, roll):
    cz, sz, cy, sy, cx, sx = (math.cos(yaw), math.sin(yaw), math.cos(pitch), math.sin(pitch), math.cos(roll),
                              math.sin(roll))
    return np.array([[cz * cy, cz * sy * sx - sz * cx, cz * sy * cx + sz * sx],
                     [sz * cy, sz * sy * sx + cz * cx, sz * sy * cx - cz * sx],
                     [-sy, cy * sx, cy * cx]])


def quat_from_zyx(yaw, pitch, roll):
    cy, sy = math.cos(yaw / 2), math.sin(yaw / 2)
    cp, sp = math.cos(pitch / 2), math.sin(pitch / 2)
    cr, sr = math.cos(roll / 2), math.sin(roll / 2)
    return [cr * cp * cy + sr * sp * sy, sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy,
            cr * cp * sy - sr * sp * cy]
