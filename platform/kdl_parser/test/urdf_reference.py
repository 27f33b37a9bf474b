"""Independent reference for URDF kinematics: link poses and link-frame
inertias computed with numpy straight from the URDF text.

usage: urdf_reference.py URDF NAME=VALUE...
prints per link: "pose <link> x y z r00 r01 ... r22" in the root link frame
and "inertia <link> m cx cy cz I00 ... I22" (rotational inertia about the
link origin, in the link frame).
"""
import sys
import xml.etree.ElementTree as ET

import numpy as np


def vec(text, default="0 0 0"):
    return np.array([float(v) for v in (text or default).split()])


def rpy(r, p, y):
    cr, sr, cp, sp, cy, sy = np.cos(r), np.sin(r), np.cos(p), np.sin(p), np.cos(y), np.sin(y)
    rx = np.array([[1, 0, 0], [0, cr, -sr], [0, sr, cr]])
    ry = np.array([[cp, 0, sp], [0, 1, 0], [-sp, 0, cp]])
    rz = np.array([[cy, -sy, 0], [sy, cy, 0], [0, 0, 1]])
    return rz @ ry @ rx


def axis_angle(a, q):
    a = a / np.linalg.norm(a)
    k = np.array([[0, -a[2], a[1]], [a[2], 0, -a[0]], [-a[1], a[0], 0]])
    return np.eye(3) + np.sin(q) * k + (1 - np.cos(q)) * (k @ k)


def origin(elem):
    t = np.eye(4)
    if elem is not None:
        t[:3, :3] = rpy(*vec(elem.get("rpy")))
        t[:3, 3] = vec(elem.get("xyz"))
    return t


def main():
    robot = ET.parse(sys.argv[1]).getroot()
    q = {}
    for arg in sys.argv[2:]:
        k, v = arg.split("=")
        q[k] = float(v)
    joints = {j.find("child").get("link"): j for j in robot.findall("joint")}
    links = [l.get("name") for l in robot.findall("link")]
    poses = {}

    def pose(link):
        if link in poses:
            return poses[link]
        if link not in joints:
            poses[link] = np.eye(4)
            return poses[link]
        j = joints[link]
        t = pose(j.find("parent").get("link")) @ origin(j.find("origin"))
        kind = j.get("type")
        ax = j.find("axis")
        a = vec(ax.get("xyz") if ax is not None else None, "1 0 0")
        value = q.get(j.get("name"), 0.0)
        m = np.eye(4)
        if kind in ("revolute", "continuous"):
            m[:3, :3] = axis_angle(a, value)
        elif kind == "prismatic":
            m[:3, 3] = a / np.linalg.norm(a) * value
        poses[link] = t @ m
        return poses[link]

    for name in links:
        t = pose(name)
        print("pose", name, " ".join("%.12g" % v for v in list(t[:3, 3]) + list(t[:3, :3].flatten())))
    for link in robot.findall("link"):
        inertial = link.find("inertial")
        if inertial is None:
            continue
        m = float(inertial.find("mass").get("value"))
        i = inertial.find("inertia")
        g = {k: float(i.get(k)) for k in ("ixx", "ixy", "ixz", "iyy", "iyz", "izz")}
        ic = np.array([[g["ixx"], g["ixy"], g["ixz"]], [g["ixy"], g["iyy"], g["iyz"]], [g["ixz"], g["iyz"], g["izz"]]])
        o = origin(inertial.find("origin"))
        r, c = o[:3, :3], o[:3, 3]
        about_origin = r @ ic @ r.T + m * (np.dot(c, c) * np.eye(3) - np.outer(c, c))
        print("inertia", link.get("name"), "%.12g" % m, " ".join("%.12g" % v for v in list(c) + list(about_origin.flatten())))


if __name__ == "__main__":
    main()
