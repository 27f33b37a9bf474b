"""Independent kinematics of the point-foot robot, straight from the URDF
text with numpy, for the controller tests.

usage: pf_reference.py URDF
stdin, one case per line: q1..q6 [fx_l fy_l fz_l fx_r fy_r fz_r]
  (joints abad, hip, knee of the left leg, then the right leg; forces of the
  ground on each foot in world axes, base level)
stdout, one line per case:
  feet xl yl zl xr yr zr height h tau t1..t6
feet in the base frame, h = base height over the feet (minus the mean foot
z), tau = -J^T f per leg (J by central differences); tau is 0 without forces.
"""
import os
import sys
import xml.etree.ElementTree as ET

import numpy as np

# The URDF helpers of the kinematics reference (written apart from the code).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "platform", "kdl_parser", "test"))
from urdf_reference import axis_angle as rot, rpy, vec  # noqa: E402

JOINTS = ["abad_L_Joint", "hip_L_Joint", "knee_L_Joint", "abad_R_Joint", "hip_R_Joint", "knee_R_Joint"]
FEET = ["foot_L_Link", "foot_R_Link"]


def main():
    robot = ET.parse(sys.argv[1]).getroot()
    by_child = {j.find("child").get("link"): j for j in robot.findall("joint")}

    def foot(link, q):
        t = np.eye(4)
        chain = []
        while link in by_child:
            chain.append(by_child[link])
            link = by_child[link].find("parent").get("link")
        for j in reversed(chain):
            o = j.find("origin")
            m = np.eye(4)
            if o is not None:
                m[:3, :3] = rpy(*vec(o.get("rpy")))
                m[:3, 3] = vec(o.get("xyz"))
            t = t @ m
            if j.get("type") in ("revolute", "continuous"):
                r = np.eye(4)
                ax = j.find("axis")
                r[:3, :3] = rot(vec(ax.get("xyz") if ax is not None else None, "1 0 0"), q.get(j.get("name"), 0.0))
                t = t @ r
        return t[:3, 3]

    for line in sys.stdin:
        v = [float(x) for x in line.split()]
        if not v:
            continue
        q = dict(zip(JOINTS, v[:6]))
        f = np.array(v[6:12]) if len(v) >= 12 else np.zeros(6)
        p = [foot(FEET[0], q), foot(FEET[1], q)]
        h = -(p[0][2] + p[1][2]) / 2
        tau = np.zeros(6)
        eps = 1e-6
        for leg in range(2):
            for k in range(3):
                name = JOINTS[3 * leg + k]
                qp, qm = dict(q), dict(q)
                qp[name] += eps
                qm[name] -= eps
                col = (foot(FEET[leg], qp) - foot(FEET[leg], qm)) / (2 * eps)
                tau[3 * leg + k] = -col @ f[3 * leg:3 * leg + 3]
        print("feet", " ".join("%.12g" % x for x in list(p[0]) + list(p[1])), "height", "%.12g" % h,
              "tau", " ".join("%.12g" % x for x in tau))
        sys.stdout.flush()


main()
