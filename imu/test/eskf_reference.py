#!/usr/bin/python3
"""Reference computation of the IMU error-state Kalman filter with numpy.

Written from the filter's equations with full matrices (F P F^T + Q and the
Joseph form as matrix products) in double precision, independent of the C++
code's written-out scalar form. Generates the synthetic input sequences too.

usage: eskf_reference.py OUTDIR
Writes per sequence NAME.in (float32 rows: gyro xyz, acc xyz, mag xyz, dt) and
NAME.ref (float64 rows: q wxyz, vel, pos, gb, ab, in_reset, in_mag_disturb,
mag_test_flag, in_hign_motion).
"""
import math
import multiprocessing
import os
import sys

import numpy as np

G = 9.806552
I15 = np.eye(15)
N_STEPS = 10000


def f32(x):
    return float(np.float32(x))


def skew(v):
    return np.array([[0.0, -v[2], v[1]], [v[2], 0.0, -v[0]], [-v[1], v[0], 0.0]])


def qmul(a, b):
    return np.array([
        a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3],
        a[0] * b[1] + b[0] * a[1] + a[2] * b[3] - a[3] * b[2],
        a[0] * b[2] + b[0] * a[2] + a[3] * b[1] - a[1] * b[3],
        a[0] * b[3] + b[0] * a[3] + a[1] * b[2] - a[2] * b[1]])


def norm(v):
    return math.sqrt(sum(x * x for x in v))


def clip(v, lo, hi):
    return np.array([min(max(x, lo), hi) for x in v])


def dcm(q):
    w, x, y, z = q
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (w * y + x * z)],
        [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
        [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])


def euler(R):
    theta = math.asin(min(max(-R[2, 0], -1.0), 1.0))
    if abs(theta - np.pi / 2) < 0.001:
        return 0.0, theta, np.arctan2(R[1, 2], R[0, 2])
    if abs(theta + np.pi / 2) < 0.001:
        return 0.0, theta, np.arctan2(-R[1, 2], -R[0, 2])
    return np.arctan2(R[2, 1], R[2, 2]), theta, np.arctan2(R[1, 0], R[0, 0])


def rotvec_quat(th):
    n = norm(th)
    if n < 1e-10:
        return np.array([1.0, 0.0, 0.0, 0.0])
    return np.concatenate(([np.cos(n / 2)], np.sin(n / 2) * th / n))


class Filter:
    def __init__(self):
        self.P = np.diag([0.1] * 3 + [0.1] * 3 + [0.3] * 3 + [0.01] * 3 + [0.0] * 3)
        self.q = np.array([1.0, 0, 0, 0])
        self.vel = np.zeros(3)
        self.pos = np.zeros(3)
        self.gb = np.zeros(3)
        self.ab = np.zeros(3)
        self.R = np.eye(3)
        self.gyr = np.zeros(3)
        self.acc = np.zeros(3)
        self.yaw_hold = 0.0
        self.yaw_mag_offset = 0.0
        self.yaw_sin = 0.0
        self.yaw_cos = 0.0
        self.mag_test_flag = 0
        self.pass_count = 0
        self.tsz = 0.0
        self.gyr_filt = 0.0
        self.acc_filt = 0.0
        self.gyr_vib = 0.0
        self.acc_vib = 0.0
        self.still = 0
        self.in_reset = 0
        self.high = 0
        self.metric = np.zeros(2)
        self.ref = np.zeros(2)
        self.ref_new = np.zeros(2)
        self.ref_count = 0
        self.ref_new_count = 0
        self.in_mag = 0
        self.aligned = False

    def fuse(self, K, y):
        dx = K * y
        self.q = qmul(self.q, rotvec_quat(dx[0:3]))
        self.q /= norm(self.q)
        self.vel = clip(self.vel + dx[3:6], -100, 100)
        self.pos = clip(self.pos + dx[6:9], -1e6, 1e6)
        self.gb = clip(self.gb + clip(dx[9:12], -5e-5, 5e-5), -0.3, 0.3)
        self.ab = clip(self.ab + clip(dx[12:15], -0.01, 0.01), -0.4, 0.4)

    def scalar_update(self, j, r, y, zeroed):
        H = np.zeros((1, 15))
        H[0, j] = 1.0
        S = (H @ self.P @ H.T)[0, 0] + r
        K = (self.P @ H.T)[:, 0] / S
        K[list(zeroed)] = 0.0
        IKH = I15 - np.outer(K, H[0])
        self.P = IKH @ self.P @ IKH.T + r * np.outer(K, K)
        self.fuse(K, y)

    def match(self, r):
        return (0.1 * r[0] > abs(self.metric[0] - r[0]) and
                abs(np.arcsin(self.metric[1]) - np.arcsin(r[1])) < 0.2)

    def step(self, w, a, m, dt):
        # 1. metrics; the status record keeps them as float32
        self.gyr_filt = f32(max(norm(w), 0.98 * self.gyr_filt))
        self.acc_filt = f32(max(norm(a), 0.98 * self.acc_filt))
        self.high = int(self.gyr_filt > 3.0 and self.acc_filt > 25.0)
        self.gyr_vib = f32(0.95 * self.gyr_vib + 0.05 * norm(w - self.gyr))
        self.acc_vib = f32(0.95 * self.acc_vib + 0.05 * norm(a - self.acc))
        self.gyr, self.acc = w.copy(), a.copy()
        # 2. stillness
        if self.gyr_vib < 0.01:
            self.still += 1
            if self.still > 299:
                self.in_reset = 1
        else:
            self.in_reset = 0
            self.still = 0
            self.yaw_hold = euler(dcm(self.q))[2]
        # 3. alignment
        an = norm(a)
        if not self.aligned:
            c = np.array([a[1], -a[0], 0.0])
            if norm(c) < 1e-5 and a[2] < 0:
                ax, ay, az = np.abs(a)
                if ax < ay and ax < az:
                    e = np.array([1.0, 0, 0])
                elif ax >= ay and ay < az:
                    e = np.array([0, 1.0, 0])
                else:
                    e = np.array([0, 0, 1.0])
                q = np.concatenate(([0.0], np.cross(a, e)))
            else:
                q = np.concatenate(([a[2] + an], c))
            self.q = q / norm(q)
            phi, theta, _ = euler(dcm(self.q))
            h = np.arctan2(m[2] * np.sin(phi) - m[1] * np.cos(phi),
                           m[0] * np.cos(theta) + (m[1] * np.sin(phi) + m[2] * np.cos(phi)) * np.sin(theta))
            self.yaw_mag_offset, self.yaw_sin, self.yaw_cos = h, np.sin(h), np.cos(h)
            self.R = dcm(self.q)
            self.aligned = True
        # 4. magnetic detector
        mn = norm(m)
        if mn > 0:
            self.metric[0] += 0.05 * (mn - self.metric[0])
            self.metric[1] += 0.05 * (-(self.R[2] @ m) / mn - self.metric[1])
            self.metric = self.metric.astype(np.float32).astype(np.float64)
            if self.match(self.ref):
                self.ref_count += 1
                if self.ref_count > 100:
                    self.in_mag = 0
                    self.ref[1] += 0.001 * (np.arcsin(self.metric[1]) - np.arcsin(self.ref[1]))
                    self.ref[0] += 0.001 * (self.metric[0] - self.ref[0])
            else:
                self.in_mag = 1
                self.ref_count = 0
            if self.match(self.ref_new):
                self.ref_new_count += 1
                self.ref_new[1] += 0.001 * (np.arcsin(self.metric[1]) - np.arcsin(self.ref_new[1]))
                self.ref_new[0] += 0.001 * (self.metric[0] - self.ref_new[0])
                if self.in_mag == 1 and self.ref_new_count > 3000:
                    self.ref = self.ref_new.copy()
            else:
                self.ref_new_count = 0
                self.ref_new = self.metric.copy()
        # 5. prediction
        th = (w - self.gb) * dt
        ac = a - self.ab
        self.R = dcm(self.q)
        self.q = qmul(self.q, rotvec_quat(th))
        self.q /= norm(self.q)
        v1 = self.vel + self.R @ (ac * dt) - np.array([0, 0, G * dt])
        self.pos = self.pos + 0.5 * (v1 + self.vel) * dt
        self.vel = v1
        Rp = dcm(self.q)
        F = I15.copy()
        F[0:3, 0:3] = (1 - th @ th / 4) * np.eye(3) + 0.5 * np.outer(th, th) - skew(th)
        F[0:3, 9:12] = -dt * np.eye(3)
        F[3:6, 0:3] = -Rp @ skew(ac) * dt
        F[3:6, 12:15] = -Rp * dt
        F[6:9, 3:6] = dt * np.eye(3)
        Q = np.diag([(0.003 * dt) ** 2] * 3 + [(0.3 * dt) ** 2] * 3 + [0.0] * 3 +
                    [0.0005 ** 2 * dt] * 3 + [0.0] * 3)
        self.P = F @ self.P @ F.T + Q
        self.tsz += dt
        # 6. heading hold
        if self.in_reset == 1:
            phi, theta, psi = euler(dcm(self.q))
            d = self.yaw_hold - psi
            if d < -np.pi or d >= np.pi:
                d -= 2 * np.pi * np.floor((d + np.pi) / (2 * np.pi))
            y = d * np.cos(phi) * np.cos(theta)
            ratio = y * y / (self.P[2, 2] + 0.1) ** 2
            if ratio > 0.3:
                self.mag_test_flag = 1
                self.pass_count = 0
                adapt = True
            else:
                self.pass_count += 1
                if self.pass_count > 3000:
                    self.mag_test_flag = 0
                    adapt = False
                else:
                    adapt = self.mag_test_flag == 1
            if adapt:
                self.yaw_sin = 0.8 * self.yaw_sin + 0.2 * np.sin(y + self.yaw_mag_offset)
                self.yaw_cos = 0.8 * self.yaw_cos + 0.2 * np.cos(y + self.yaw_mag_offset)
                self.yaw_mag_offset = np.arctan2(self.yaw_sin, self.yaw_cos)
            else:
                self.scalar_update(2, 0.1, y, range(12, 15))
        # 7. zero-velocity update
        if self.tsz > 0.05:
            self.tsz = 0.0
            inn = -self.vel.copy()
            zeroed = [12, 13, 14] + ([] if self.in_reset == 1 else [11])
            for k in range(3):
                self.scalar_update(3 + k, 0.25, inn[k], zeroed)

    def row(self):
        return np.concatenate((self.q, self.vel, self.pos, self.gb, self.ab,
                               [self.in_reset, self.in_mag, self.mag_test_flag, self.high]))


def rot(roll, pitch, yaw):
    cr, sr, cp, sp, cy, sy = np.cos(roll), np.sin(roll), np.cos(pitch), np.sin(pitch), np.cos(yaw), np.sin(yaw)
    Rz = np.array([[cy, -sy, 0], [sy, cy, 0], [0, 0, 1]])
    Ry = np.array([[cp, 0, sp], [0, 1, 0], [-sp, 0, cp]])
    Rx = np.array([[1, 0, 0], [0, cr, -sr], [0, sr, cr]])
    return Rz @ Ry @ Rx


MAG_NAV = np.array([0.25, 0.0, -0.4])
BIAS = np.array([0.003, -0.002, 0.001])


def sequence(name, rng):
    rows = np.zeros((N_STEPS, 10))
    roll, pitch, yaw, rate = 0.0, 0.0, 0.3, 0.0
    if name == "static_tilt":
        roll, pitch, yaw = 0.3, -0.2, 0.4
    if name == "constant_yaw_rate":
        rate = 0.5
    for k in range(N_STEPS):
        dt = 0.005
        if name == "constant_yaw_rate":
            dt = 0.004 + 0.002 * rng.random()
        R = rot(roll, pitch, yaw)
        gs, as_, ms = 0.001, 0.02, 0.003
        mag_nav = MAG_NAV
        if name == "vibration_bursts" and (2000 <= k < 2300 or 5000 <= k < 5100 or 7500 <= k < 8000):
            gs, as_ = 0.8, 6.0
        if name == "magnetic_disturbance" and 4000 <= k < 6500:
            mag_nav = 1.6 * (rot(0.0, 0.0, 0.7) @ MAG_NAV) + np.array([0.0, 0.0, 0.2])
        w = np.array([0.0, 0.0, rate]) + BIAS + rng.normal(0, gs, 3)
        a = R.T @ np.array([0, 0, G]) + rng.normal(0, as_, 3)
        m = R.T @ mag_nav + rng.normal(0, ms, 3)
        rows[k] = np.concatenate((w, a, m, [dt]))
        yaw += rate * dt
    return rows.astype(np.float32)


NAMES = ["static_level", "static_tilt", "constant_yaw_rate", "vibration_bursts", "magnetic_disturbance"]


def run(args):
    out, i, name = args
    inputs = sequence(name, np.random.default_rng(1000 + i))
    f = Filter()
    ref = np.zeros((N_STEPS, 20))
    for k in range(N_STEPS):
        r = inputs[k].astype(np.float64)
        f.step(r[0:3], r[3:6], r[6:9], r[9])
        ref[k] = f.row()
    inputs.tofile(os.path.join(out, name + ".in"))
    ref.tofile(os.path.join(out, name + ".ref"))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with multiprocessing.Pool(len(NAMES)) as pool:
        pool.map(run, [(out, i, name) for i, name in enumerate(NAMES)])


if __name__ == "__main__":
    main()
