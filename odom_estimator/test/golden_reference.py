#!/usr/bin/python3
"""Reference of the wheel-foot odometry estimator in numpy.

Reads a dump written by golden_test (first line: settings; then one JSON
object per step with the step's inputs, the per-leg kinematic quantities of
the rigid-body model and what the estimator produced), recomputes the input
conditioning, the Kalman filter step, the status message and the odometry
from the inputs and the kinematics alone, and compares. Prints "agree ..." and
exits 0, or prints the first disagreement and exits 1.
"""
import json
import math
import sys

import numpy as np

TOL = 1e-9
DT = 0.01


def rz(a):
    c, s = math.cos(a), math.sin(a)
    return np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])


def ry(a):
    c, s = math.cos(a), math.sin(a)
    return np.array([[c, 0.0, s], [0.0, 1.0, 0.0], [-s, 0.0, c]])


def rx(a):
    c, s = math.cos(a), math.sin(a)
    return np.array([[1.0, 0.0, 0.0], [0.0, c, -s], [0.0, s, c]])


def zyx_matrix(yaw, pitch, roll):
    return rz(yaw) @ ry(pitch) @ rx(roll)


def quat_to_zyx(x, y, z, w):
    yaw = math.atan2(2 * (w * z + x * y), w * w + x * x - y * y - z * z)
    s = 2 * (w * y - x * z)
    s = min(s, 0.99999)
    pitch = math.asin(max(s, -1.0))
    roll = math.atan2(2 * (w * x + y * z), w * w - x * x - y * y + z * z)
    return yaw, pitch, roll


def quat_matrix(x, y, z, w):
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
        [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
        [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)],
    ])


def matrix_quat(m):
    """(x, y, z, w) of a rotation matrix (Shepperd's method)."""
    tr = m[0, 0] + m[1, 1] + m[2, 2]
    if tr > 0:
        s = math.sqrt(tr + 1.0) * 2
        w = 0.25 * s
        x = (m[2, 1] - m[1, 2]) / s
        y = (m[0, 2] - m[2, 0]) / s
        z = (m[1, 0] - m[0, 1]) / s
    elif m[0, 0] > m[1, 1] and m[0, 0] > m[2, 2]:
        s = math.sqrt(1.0 + m[0, 0] - m[1, 1] - m[2, 2]) * 2
        w = (m[2, 1] - m[1, 2]) / s
        x = 0.25 * s
        y = (m[0, 1] + m[1, 0]) / s
        z = (m[0, 2] + m[2, 0]) / s
    elif m[1, 1] > m[2, 2]:
        s = math.sqrt(1.0 + m[1, 1] - m[0, 0] - m[2, 2]) * 2
        w = (m[0, 2] - m[2, 0]) / s
        x = (m[0, 1] + m[1, 0]) / s
        y = 0.25 * s
        z = (m[1, 2] + m[2, 1]) / s
    else:
        s = math.sqrt(1.0 + m[2, 2] - m[0, 0] - m[1, 1]) * 2
        w = (m[1, 0] - m[0, 1]) / s
        x = (m[0, 2] + m[2, 0]) / s
        y = (m[1, 2] + m[2, 1]) / s
        z = 0.25 * s
    return x, y, z, w


def qmul(a, b):
    """Hamilton product of (x, y, z, w) quaternions."""
    ax, ay, az, aw = a
    bx, by, bz, bw = b
    return (aw * bx + ax * bw + ay * bz - az * by,
            aw * by - ax * bz + ay * bw + az * bx,
            aw * bz + ax * by - ay * bx + az * bw,
            aw * bw - ax * bx - ay * by - az * bz)


def gt_euler(x, y, z, w):
    pitch = math.asin(max(-1.0, min(1.0, 2 * (w * y - x * z))))
    if abs(pitch - math.pi / 2) < 0.001:
        roll = 0.0
        yaw = math.atan2(2 * (y * z - w * x), 2 * (w * y + x * z))
    elif abs(pitch + math.pi / 2) < 0.001:
        roll = 0.0
        yaw = math.atan2(-2 * (y * z - w * x), -2 * (w * y + x * z))
    else:
        roll = math.atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y))
        yaw = math.atan2(2 * (x * y + w * z), 1 - 2 * (y * y + z * z))
    return roll, pitch, yaw


class Reference:
    def __init__(self, cfg):
        self.cfg = cfg
        nv = 14
        self.nv = nv
        self.g = np.zeros(2 * nv)
        self.x = np.zeros(12)
        self.P = 100.0 * np.eye(12)
        self.prev_rate = np.zeros(3)
        self.prev_acc = np.zeros(3)
        self.Lw = 0.0
        self.La = 0.0
        self.counter = 0
        self.bias_w = np.zeros(3)
        self.bias_a = np.zeros(3)
        self.reset = False
        self.first = True
        self.prev_gamma = [0.0, 0.0]
        self.left_obs_z = 0.0
        self.right_obs_z = 0.0
        self.status = None
        # comparison
        self.T_e = np.array(cfg["T_e"]).reshape(4, 4)
        self.T_w = None
        self.R_gt = None
        self.waiting = True
        self.ref_counter = 0
        self.p_ref = None
        self.R_0 = None
        H = np.zeros((14, 12))
        H[0:3, 0:3] = np.eye(3)
        H[0:3, 6:9] = -np.eye(3)
        H[3:6, 0:3] = np.eye(3)
        H[3:6, 9:12] = -np.eye(3)
        H[6:9, 3:6] = np.eye(3)
        H[9:12, 3:6] = np.eye(3)
        H[12, 8] = 1.0
        H[13, 11] = 1.0
        self.H = H

    def motion_capture(self, gt):
        x, y, z, w = gt[0:4]
        t = np.array(gt[4:7])
        R = quat_matrix(x, y, z, w)
        if self.T_w is None:
            T = np.eye(4)
            T[0:3, 0:3] = R
            T[0:3, 3] = t
            self.T_w = T @ self.T_e
        self.R_gt = R

    def step(self, s):
        cfg = self.cfg
        nv = self.nv
        g = self.g
        qw, qx, qy, qz = s["quat"]
        rate = np.array(s["gyro"])
        acc = np.array(s["acc"])
        # quiet detection and biases
        dw = rate - self.prev_rate
        da = acc - self.prev_acc
        self.prev_rate = rate.copy()
        self.prev_acc = acc.copy()
        self.Lw = 0.95 * self.Lw + 0.05 * np.linalg.norm(dw)
        self.La = 0.95 * self.La + 0.05 * np.linalg.norm(da)
        if self.La < 0.01 and self.Lw < 0.03:
            self.counter += 1
            if self.counter >= 600:
                self.reset = True
                self.bias_w = 0.95 * self.bias_w + 0.05 * dw
                self.bias_a = 0.95 * self.bias_a + 0.05 * da
        else:
            self.reset = False
            self.counter = 0
        w = rate - self.bias_w
        acc_c = acc - self.bias_a
        psi, theta, phi = quat_to_zyx(qx, qy, qz, qw)
        g[0:3] = [psi, theta, phi]
        psi_d = (math.sin(phi) * w[1] + math.cos(phi) * w[2]) / math.cos(theta)
        phi_d = w[0] + math.sin(theta) * psi_d
        theta_d = math.cos(phi) * w[1] - math.sin(phi) * w[2]
        g[nv + 0] = math.cos(psi) * math.cos(theta) * phi_d - math.sin(psi) * theta_d
        g[nv + 1] = math.sin(psi) * math.cos(theta) * phi_d + math.cos(psi) * theta_d
        g[nv + 2] = psi_d - math.sin(theta) * phi_d
        q = np.array(s["q"])
        v = np.array(s["v"])
        g[6:14] = q
        g[nv + 6:nv + 14] = v

        # filter step
        R_b = zyx_matrix(psi, theta, phi)
        if self.first:
            self.prev_gamma = [g[7] - g[8] + theta, g[12] - g[11] + theta]
            self.first = False
        A = np.eye(12)
        A[0:3, 3:6] = DT * np.eye(3)
        B = np.zeros((12, 15))
        B[0:3, 0:3] = 0.5 * DT * DT * np.eye(3)
        B[3:6, 0:3] = DT * np.eye(3)
        B[6:12, 9:15] = np.eye(6)
        Q0 = np.diag([DT / 20] * 3 + [9.8 * DT / 20] * 3 + [DT] * 6)
        Q = np.eye(12)
        Q[0:3, 0:3] = Q0[0:3, 0:3] * cfg["imuProcessNoisePosition"]
        Q[3:6, 3:6] = Q0[3:6, 3:6] * cfg["imuProcessNoiseVelocity"]
        Q[6:12, 6:12] = Q0[6:12, 6:12] * cfg["footProcessNoisePosition"]
        Rm = np.eye(14)
        Rm[0:6, 0:6] *= cfg["footSensorNoisePosition"]
        Rm[6:12, 6:12] *= cfg["footSensorNoiseVelocity"]
        Rm[12:14, 12:14] *= cfg["foot_height_sensor_noise"]
        r = cfg["r"]
        omega = [g[nv + 9], g[nv + 13]]
        w_y = g[nv + 1]
        ps = np.zeros(6)
        vs = np.zeros(6)
        vr = np.zeros(6)
        d = np.zeros(6)
        e = np.zeros(6)
        gam = [0.0, 0.0]
        gam_d = [0.0, 0.0]
        for i, key in enumerate(("kinL", "kinR")):
            kin = s[key]
            p_W = np.array(kin["p_W"])
            v_W = np.array(kin["v_W"])
            w_W = np.array(kin["w_W"])
            R_A = np.array(kin["R_A"]).reshape(3, 3)
            ax, ay, az, aw = matrix_quat(R_A)
            theta_A = quat_to_zyx(ax, ay, az, aw)[1]
            R_W = R_A @ zyx_matrix(0.0, -theta_A, 0.0)
            c = R_W @ np.array([0.0, 0.0, -r])
            v_rel = v_W + np.cross(w_W, c)
            vr[3 * i:3 * i + 3] = R_W @ np.array([omega[i] * r, 0.0, 0.0])
            if i == 0:
                gamma = g[7] - g[8] + theta * math.cos(phi)
                gamma_dot = g[nv + 7] - g[nv + 8] + math.cos(phi) * w_y
            else:
                gamma = g[12] - g[11] + theta * math.cos(phi)
                gamma_dot = g[nv + 12] - g[nv + 11] + math.cos(phi) * w_y
            delta = gamma - self.prev_gamma[i]
            self.prev_gamma[i] = gamma
            gam[i] = gamma
            gam_d[i] = gamma_dot
            if cfg["rolling"]:
                d[3 * i:3 * i + 3] = R_W @ np.array([delta * r, 0.0, 0.0])
                e[3 * i:3 * i + 3] = R_W @ np.array([gamma_dot * r, 0.0, 0.0])
            scale = cfg["Left_Wheel_scale_weight"] if i == 0 else cfg["Right_Wheel_scale_weight"]
            Rm[6 + 3 * i:9 + 3 * i, 6 + 3 * i:9 + 3 * i] *= scale
            ps[3 * i:3 * i + 3] = -(p_W + c)
            vs[3 * i:3 * i + 3] = (vr[3 * i:3 * i + 3] - v_rel) + 0.5 * e[3 * i:3 * i + 3]
        a = R_b @ acc_c + np.array([0.0, 0.0, -9.81])
        u = np.concatenate([a, vr, d])
        y = np.concatenate([ps, vs, np.zeros(2)])
        H = self.H
        x = A @ self.x + B @ u
        Pm = A @ self.P @ A.T + Q
        ey = y - H @ x
        S = H @ Pm @ H.T + Rm
        K = Pm @ H.T @ np.linalg.inv(S)
        k = K @ ey
        x = x + k
        P = (np.eye(12) - K @ H) @ Pm
        P = (P + P.T) / 2
        if np.linalg.det(P[0:2, 0:2]) > 1e-6:
            P[0:2, 2:12] = 0.0
            P[2:12, 0:2] = 0.0
            P[0:2, 0:2] /= 10.0
        self.x = x
        self.P = P
        g[3:6] = x[0:3]
        g[nv + 3:nv + 6] = x[3:6]

        # odometry
        qz_ = (0.0, 0.0, math.sin(psi / 2), math.cos(psi / 2))
        qy_ = (0.0, math.sin(theta / 2), 0.0, math.cos(theta / 2))
        qx_ = (math.sin(phi / 2), 0.0, 0.0, math.cos(phi / 2))
        orientation = qmul(qmul(qz_, qy_), qx_)
        pose_cov = np.zeros((6, 6))
        pose_cov[0:3, 0:3] = P[0:3, 0:3]
        pose_cov[3:6, 3:6] = np.eye(3).T
        twist_cov = np.zeros((6, 6))
        R_q = quat_matrix(qx, qy, qz, qw)
        published = True
        if not cfg["compare"]:
            position = x[0:3]
            linear = np.linalg.inv(R_q) @ x[3:6]
            angular = w
            twist_cov[0:3, 0:3] = P[3:6, 3:6]
        else:
            if self.waiting and self.ref_counter > cfg["drop"]:
                self.p_ref = x[0:3].copy()
                self.R_0 = R_q.copy()
                self.waiting = False
            elif self.waiting:
                self.ref_counter += 1
            published = not self.waiting
            if published:
                R0inv = np.linalg.inv(self.R_0)
                TwR = self.T_w[0:3, 0:3]
                dpos = R0inv @ (x[0:3] - self.p_ref)
                position = TwR @ dpos + self.T_w[0:3, 3] - self.R_gt @ self.T_e[0:3, 3]
                linear = TwR @ R0inv @ x[3:6]
                M = TwR @ R0inv @ R_q @ np.linalg.inv(self.T_e[0:3, 0:3])
                mx, my, mz, mw = matrix_quat(M)
                angular = np.array(gt_euler(mx, my, mz, mw)) * (180.0 / 3.141592653589793)
        odom = {"published": published, "orientation": orientation, "pose_cov": pose_cov.reshape(-1)}
        if published:
            odom.update({"position": position, "linear": linear, "angular": angular,
                         "twist_cov": twist_cov.reshape(-1)})

        # status
        st = {
            "position": x[0:3],
            "velocity": DT * a if cfg["static"] else x[3:6],
            "left_leg_position": ps[0:3],
            "right_leg_position": ps[3:6],
            "d_position": k[0:3],
            "d_velocity": k[3:6],
            "d_left_leg_position": k[6:9],
            "d_right_leg_position": k[9:12],
            "knee_ground_angle": gam,
            "knee_ground_angle_vel": gam_d,
            "left_obs_position": np.zeros(3),
            "right_obs_position": np.zeros(3),
            "wheel_frame_roll": 0.0,
            "wheel_frame_yaw": 0.0,
        }
        if cfg["static"]:
            self.left_obs_z += vs[2]
            self.right_obs_z += vs[5]
            st["left_obs_vel"] = [vs[0], vs[1], self.left_obs_z]
            st["right_obs_vel"] = [vs[3], vs[4], self.right_obs_z]
        else:
            st["left_obs_vel"] = vs[0:3]
            st["right_obs_vel"] = vs[3:6]
        return {"x": x, "P": P.reshape(-1), "g": g.copy(), "reset": self.reset, "counter": self.counter,
                "status": st, "odom": odom}


def compare(name, got, ref, where):
    got = np.atleast_1d(np.asarray(got, dtype=float))
    ref = np.atleast_1d(np.asarray(ref, dtype=float))
    if got.shape != ref.shape:
        return f"{where}: {name} has shape {got.shape}, reference {ref.shape}"
    err = np.abs(got - ref) / np.maximum(1.0, np.abs(ref))
    worst = int(np.argmax(err))
    if not np.all(np.isfinite(got)) or err[worst] > TOL:
        return f"{where}: {name}[{worst}] = {got[worst]!r}, reference {ref[worst]!r} (error {err[worst]:.3g})"
    return None


def main():
    path = sys.argv[1]
    with open(path) as f:
        cfg = json.loads(f.readline())
        ref = Reference(cfg)
        steps = 0
        published = 0
        for n, line in enumerate(f):
            s = json.loads(line)
            if "gt" in s:
                ref.motion_capture(s["gt"])
            want = ref.step(s)
            where = f"step {n}"
            checks = [("x", s["x"], want["x"]), ("P", s["P"], want["P"]), ("g", s["g"], want["g"]),
                      ("reset", float(s["reset"]), float(want["reset"])),
                      ("counter", float(s["counter"]), float(want["counter"]))]
            for key, val in want["status"].items():
                checks.append(("status." + key, s["status"][key], val))
            od = want["odom"]
            checks.append(("odom.published", float(s["odom"]["published"]), float(od["published"])))
            checks.append(("odom.orientation", s["odom"]["orientation"], od["orientation"]))
            checks.append(("odom.pose_cov", s["odom"]["pose_cov"], od["pose_cov"]))
            if od["published"]:
                published += 1
                for key in ("position", "linear", "angular", "twist_cov"):
                    checks.append(("odom." + key, s["odom"][key], od[key]))
            for name, got, exp in checks:
                msg = compare(name, got, exp, where)
                if msg:
                    print("MISMATCH " + msg)
                    return 1
            steps += 1
    if steps == 0:
        print("MISMATCH no steps")
        return 1
    print(f"agree: {steps} steps, {published} odometry messages, reset flag {ref.reset}, "
          f"counter {ref.counter}, bias {ref.bias_w}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
