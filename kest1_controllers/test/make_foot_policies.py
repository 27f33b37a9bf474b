"""Generates the sole-foot and wheel-foot recover policy folders for tests
(etc/kest1a_solefoot_recover/policy_recover and
etc/kest1a_wheelfoot_recover/policy_recover) and reference.json: the joint
commands, observations and debug values of a few control cycles, computed
with numpy from the same weights.

usage: make_foot_policies.py <output dir>"""
import json
import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "platform", "onnxrt", "test"))
import onnx_models as m  # noqa: E402

sys.path.insert(0, HERE)
import policy_yaml  # noqa: E402
from attitude_ref import quat_from_zyx, quat_to_zyx, rot_zyx  # noqa: E402

OUT = sys.argv[1]
f32 = lambda v: float(np.float32(v))  # noqa: E731
N = 8
HIST = 5
ENC = 8
GAIT = 4


def attitude(quat, gyro, offset, ang_scale):
    yaw, pitch, roll = quat_to_zyx(*quat)
    g = rot_zyx(yaw, pitch, roll).T @ np.array([0, 0, -1.0])
    roff = rot_zyx(0, offset[1], offset[0])
    return list(roff @ np.array(gyro) * ang_scale) + list(roff @ g)


def folder(name, doc, sizes, seed):
    d = os.path.join(OUT, "etc", name, "policy_recover")
    os.makedirs(os.path.join(d, "policy"), exist_ok=True)
    with open(os.path.join(d, "params.yaml"), "w") as f:
        policy_yaml.dump(doc, f)
    layers = {}
    for i, (net, shape) in enumerate(sizes.items()):
        layers[net] = m.mlp(os.path.join(d, "policy", net + ".onnx"), shape, seed=seed + i)
    return layers


def history_push(hist, obs, first):
    o = np.asarray(obs, dtype=np.float32)
    if first:
        hist = np.tile(o, HIST)
    return np.concatenate([hist[len(o):], o])


# States fed on successive cycles (joint order; positions rounded to float).
STATES = [
    {"q": [0.1, 0.55, 1.1, -0.6, -0.05, -0.5, -1.25, -0.75], "v": [0.5, -1.0, 2.0, 0.3, -0.4, 1.5, -2.5, 0.2]},
    {"q": [0.12, 0.5, 1.15, -0.62, -0.02, -0.55, -1.2, -0.72], "v": [0.2, -0.5, 1.0, 4.0, -0.1, 0.8, -1.0, -3.0]},
    {"q": [0.15, 0.45, 1.2, -0.65, 0.0, -0.6, -1.15, -0.7], "v": [-0.3, 0.4, -1.2, 0.1, 0.6, -0.9, 0.7, 0.5]},
    {"q": [0.18, 0.4, 1.25, -0.68, 0.03, -0.65, -1.1, -0.68], "v": [0.0, 0.2, 0.4, -0.2, 0.3, -0.1, 0.2, -0.4]},
    {"q": [0.2, 0.35, 1.3, -0.7, 0.05, -0.7, -1.05, -0.66], "v": [0.1, -0.1, 0.1, 0.0, -0.2, 0.1, 0.0, 0.1]},
]
for s in STATES:
    s["q"] = [f32(x) for x in s["q"]]
    s["v"] = [f32(x) for x in s["v"]]
    s["tau"] = [f32(0.5 * i - 1.0) for i in range(N)]
IMU = {"quat": quat_from_zyx(0.5, 0.1, -0.15), "gyro": [0.3, -0.2, 0.1]}
OFFSET = [0.02, -0.03]
CYCLES = len(STATES)

# ---------------- sole foot ----------------

SOLE_DEFAULT = {"abad_L": 0.0, "hip_L": 0.6, "knee_L": 1.2, "ankle_L": -0.7,
                "abad_R": 0.0, "hip_R": -0.6, "knee_R": -1.2, "ankle_R": -0.7}
SOLE_OBS = 12 + 2 * N + N
SOLE = {"LeggedRobotCfg": {
    "init_state": {"default_joint_angle": SOLE_DEFAULT,
                   "init_recover_joint_angle": {k: 0.0 for k in SOLE_DEFAULT}},
    "control": {"stiffness": {"ABAD": 40.0, "HIP": 45.0, "KNEE": 50.0, "ANKLE": 20.0},
                "damping": {"ABAD": 2.0, "HIP": 2.5, "KNEE": 3.0, "ANKLE": 1.0},
                "user_torque_limit": {"ABAD": 10.0, "HIP": 4.0, "KNEE": 30.0, "ANKLE": 3.0},
                "lpf": {"ABAD": 0.05, "HIP": 0.05, "KNEE": 0.05, "ANKLE": 0.05},
                "lpf_enable": True, "action_scale_pos": 0.25, "decimation": 2.7},
    "normalization": {"clip_scales": {"clip_observations": 2.0, "clip_actions": 0.9},
                      "obs_scales": {"lin_vel": 2.0, "ang_vel": 0.25, "dof_pos": 1.0, "dof_vel": 0.05,
                                     "height_measurements": 5.0},
                      "encoder_normalize": True},
    "size": {"actions_size": N, "observations_size": SOLE_OBS, "obs_history_length": HIST,
             "encoder_output_size": ENC, "gait_generator_output_size": GAIT},
    "user_cmd_scales": {"lin_vel_x": 2.0, "lin_vel_y": 2.0, "ang_vel_yaw": 0.25},
    "gait": {"frequencies": 3.0, "swing_height": 0.1},
}}
sole_layers = folder("kest1a_solefoot_recover", SOLE, {
    "policy": [ENC + SOLE_OBS + 5 + GAIT, 32, N],
    "encoder": [SOLE_OBS * HIST, 32, ENC],
    "gait_generator": [SOLE_OBS * HIST + 3, 16, GAIT]}, 100)


def sole_reference():
    c = SOLE["LeggedRobotCfg"]
    ctl, sc = c["control"], c["normalization"]["obs_scales"]
    keys = ["ABAD", "HIP", "KNEE", "ANKLE"]
    kp = [f32(ctl["stiffness"][k]) for k in keys] * 2
    kd = [f32(ctl["damping"][k]) for k in keys] * 2
    lim = [f32(ctl["user_torque_limit"][k]) for k in keys] * 2
    s = np.float32(ctl["action_scale_pos"])
    dec = int(ctl["decimation"])
    default = list(SOLE_DEFAULT.values())
    clip_obs = f32(c["normalization"]["clip_scales"]["clip_observations"])
    clip_act = f32(c["normalization"]["clip_scales"]["clip_actions"])
    freq = f32(c["gait"]["frequencies"])
    actions = np.zeros(N, dtype=np.float32)
    last = [0.0] * N
    hist, first, phase = None, True, 0.0
    cycles = []
    for k, st in enumerate(STATES):
        q, v, tau = st["q"], st["v"], st["tau"]
        rec = {}
        if k % dec == 0:
            commands = [0.0, 0.0, 0.0, 0.0, 1.0]
            phase = phase + freq * 0.02
            near = (0 <= phase < 0.05) or (0.95 <= phase < 1.0)
            if phase > 1.0 or near:
                phase, clock = 0.0, [0.0, 1.0]
            else:
                commands[4] = 0.0
                clock = [math.sin(2 * math.pi * phase), math.cos(2 * math.pi * phase)]
            obs = attitude(IMU["quat"], IMU["gyro"], OFFSET, f32(sc["ang_vel"]))
            obs += [(q[i] - default[i]) * f32(sc["dof_pos"]) for i in range(N)]
            obs += [v[i] * f32(sc["dof_vel"]) for i in range(N)]
            obs += last + clock + [freq, 0.5, 0.5, f32(c["gait"]["swing_height"])]
            hist = history_push(hist, obs, first)
            first = False
            obs32 = np.asarray(obs, dtype=np.float32)
            clipped = np.clip(obs32.astype(np.float64), -clip_obs, clip_obs).astype(np.float32)
            enc = m.mlp_forward(sole_layers["encoder"], hist)
            gait = m.mlp_forward(sole_layers["gait_generator"], np.concatenate([hist, np.zeros(3, np.float32)]))
            gait = (gait / np.float32(np.sqrt(np.sum(gait * gait, dtype=np.float32)))).astype(np.float32)
            pin = np.concatenate([enc, clipped, np.asarray(commands, np.float32), gait]).astype(np.float32)
            raw = m.mlp_forward(sole_layers["policy"], pin)
            actions = np.clip(raw.astype(np.float64), -clip_act, clip_act).astype(np.float32)
            rec["observation"] = [float(x) for x in obs]
            rec["commands"] = commands
        cq, dbg = [], []
        for i in range(N):
            e = q[i] - default[i]
            a = min(float(actions[i]), ((v[i] * kd[i] + lim[i]) / kp[i] + e) / float(s))
            a = max(a, ((v[i] * kd[i] - lim[i]) / kp[i] + e) / float(s))
            actions[i] = np.float32(a)
            target = f32(float(np.float32(s * actions[i])) + default[i])
            last[i] = float(actions[i])
            cq.append(target)
            dbg += [target, q[i], f32(target - q[i]), v[i], tau[i], f32(kp[i] * (target - q[i]) - kd[i] * v[i])]
        rec.update({"q": cq, "kp": kp, "kd": kd, "debug": dbg})
        cycles.append(rec)
    return cycles


# ---------------- wheel foot ----------------

WHEEL_DEFAULT = {"abad_L": 0.0, "hip_L": 0.1, "knee_L": 1.3, "wheel_L": 0.0,
                 "abad_R": 0.0, "hip_R": -0.1, "knee_R": -1.3, "wheel_R": 0.0}
NCMD = 5
WHEEL_OBS = 4 + 2 * N + N
WHEEL = {"LeggedRobotCfg": {
    "init_state": {"default_joint_angle": WHEEL_DEFAULT},
    "control": {"leg_joint_stiffness": 40.0, "leg_joint_damping": 2.0, "wheel_joint_stiffness": 0.0,
                "wheel_joint_damping": 0.5, "action_scale_pos": 0.25, "action_scale_vel": 10.0, "decimation": 2,
                "leg_joint_torque_limit": 6.0, "wheel_joint_torque_limit": 1.5},
    "normalization": {"clip_scales": {"clip_observations": 2.0, "clip_actions": 1.5},
                      "obs_scales": {"lin_vel": 2.0, "ang_vel": 0.25, "dof_pos": 1.0, "dof_vel": 0.05,
                                     "height_measurements": 5.0},
                      "encoder_normalize": True},
    "size": {"actions_size": N, "commands_size": NCMD, "observations_size": WHEEL_OBS, "obs_history_length": HIST,
             "encoder_output_size": ENC, "gait_generator_output_size": GAIT},
    "user_cmd_scales": {"lin_vel_x": 2.0, "lin_vel_y": 2.0, "ang_vel_yaw": 0.5},
    "commands_offset": {"x": 0.0},
    "max_back_x_vel_cmd": {"x": -0.5},
}}
wheel_layers = folder("kest1a_wheelfoot_recover", WHEEL, {
    "policy": [ENC + WHEEL_OBS + NCMD + GAIT, 32, N],
    "encoder": [WHEEL_OBS * HIST, 32, ENC],
    "gait_generator": [WHEEL_OBS * HIST + NCMD, 16, GAIT]}, 200)


def wheel_commands(ctl, default, actions, last, st, wheel_last_before_limit):
    """Torque-limited wheel-foot joint commands of one cycle; updates actions
    and last in place. Returns q, v, kp, kd and the debug values."""
    kp, kd, lim, s = f32(ctl["leg_joint_stiffness"]), f32(ctl["leg_joint_damping"]), \
        f32(ctl["leg_joint_torque_limit"]), np.float32(ctl["action_scale_pos"])
    wkd, wlim, sv = np.float32(ctl["wheel_joint_damping"]), np.float32(ctl["wheel_joint_torque_limit"]), \
        np.float32(ctl["action_scale_vel"])
    q, v, tau = st["q"], st["v"], st["tau"]
    cq, cv, ckp, ckd, dbg = [], [], [], [], []
    for i in range(N):
        a = float(actions[i])
        if (i + 1) % 4 == 0:
            wl = float(np.float32(wlim / wkd))
            actions[i] = np.float32(max(min(a, (v[i] + wl) / float(sv)), (v[i] - wl) / float(sv)))
            last[i] = a if wheel_last_before_limit else float(actions[i])
            vt = f32(actions[i] * sv)
            cq.append(0.0), cv.append(vt), ckp.append(0.0), ckd.append(float(wkd))
            dbg += [vt, v[i], f32(vt - v[i]), v[i], tau[i], f32(np.float32(vt - v[i]) * wkd)]
        else:
            e = q[i] - default[i]
            lower, upper = ((kd * v[i] - lim) / kp + e) / float(s), ((kd * v[i] + lim) / kp + e) / float(s)
            actions[i] = np.float32(max(min(a, upper), lower))
            pt = f32(float(np.float32(actions[i] * s)) + default[i])
            last[i] = float(actions[i])
            cq.append(pt), cv.append(0.0), ckp.append(kp), ckd.append(kd)
            dbg += [pt, q[i], f32(pt - q[i]), v[i], tau[i], f32(kp * (pt - q[i]) - kd * v[i])]
    return cq, cv, ckp, ckd, dbg


def wheel_reference():
    c = WHEEL["LeggedRobotCfg"]
    ctl, sc = c["control"], c["normalization"]["obs_scales"]
    dec = ctl["decimation"]
    default = list(WHEEL_DEFAULT.values())
    clip_obs = f32(c["normalization"]["clip_scales"]["clip_observations"])
    clip_act = f32(c["normalization"]["clip_scales"]["clip_actions"])
    u = c["user_cmd_scales"]
    scales = [f32(u["lin_vel_x"]), f32(u["lin_vel_y"]), f32(u["ang_vel_yaw"]), 1.0] + [0.0] * (NCMD - 4)
    commands = [0.0, 0.0, 0.0, 0.65, 0.0]
    heading, rate = 0.0, 0.0
    actions = np.zeros(N, dtype=np.float32)
    last = [0.0] * N
    hist, first = None, True
    cycles = []
    w, x, y, z = IMU["quat"]
    yaw = math.atan2(2 * (x * y + w * z), 1 - 2 * (y * y + z * z))
    for k, st in enumerate(STATES):
        q, v = st["q"], st["v"]
        rec = {}
        if k % dec == 0:
            d = 100 // dec
            heading = math.fmod(heading + commands[2] / d + math.pi, 2 * math.pi)
            if heading < 0:
                heading += 2 * math.pi
            heading -= math.pi
            e = heading - yaw
            if abs(e) <= 1.0:
                rate = 0.1 * e
            cc = list(commands)
            cc[2] = rate
            scaled = [cc[i] * scales[i] for i in range(NCMD)]
            obs = attitude(IMU["quat"], IMU["gyro"], OFFSET, f32(sc["ang_vel"]))
            obs += [(q[j] - default[j]) * f32(sc["dof_pos"]) for j in (0, 1, 2, 4, 5, 6)]
            obs += [v[i] * f32(sc["dof_vel"]) for i in range(N)]
            obs += list(last)
            hist = history_push(hist, obs, first)
            first = False
            obs32 = np.asarray(obs, dtype=np.float32)
            clipped = np.clip(obs32.astype(np.float64), -clip_obs, clip_obs).astype(np.float32)
            sc32 = np.asarray(scaled, dtype=np.float32)
            enc = m.mlp_forward(wheel_layers["encoder"], hist)
            gait = m.mlp_forward(wheel_layers["gait_generator"], np.concatenate([hist, sc32]))
            gait = (gait / np.float32(np.sqrt(np.sum(gait * gait, dtype=np.float32)))).astype(np.float32)
            pin = np.concatenate([enc, clipped, sc32, gait]).astype(np.float32)
            raw = m.mlp_forward(wheel_layers["policy"], pin)
            actions = np.clip(raw.astype(np.float64), -clip_act, clip_act).astype(np.float32)
            rec.update({"observation": [float(o) for o in obs], "scaled_commands": scaled,
                        "heading_yaw_rate": rate})
        cq, cv, ckp, ckd, dbg = wheel_commands(ctl, default, actions, last, st, True)
        rec.update({"q": cq, "v": cv, "kp": ckp, "kd": ckd, "debug": dbg})
        cycles.append(rec)
    return cycles


# ---------------- wheel-foot stair ----------------

STAIR_OBS = 10 + 2 * N + N
STAIR_NCMD = 4
STAIR = {"LeggedRobotCfg": {
    "init_state": {"default_joint_angle": WHEEL_DEFAULT},
    "control": dict(WHEEL["LeggedRobotCfg"]["control"], decimation=2),
    "normalization": WHEEL["LeggedRobotCfg"]["normalization"],
    "size": {"actions_size": N, "commands_size": STAIR_NCMD, "observations_size": STAIR_OBS,
             "obs_history_length": HIST, "encoder_output_size": ENC, "gait_generator_output_size": GAIT},
    "user_cmd_scales": {"lin_vel_x": 2.0, "lin_vel_y": 2.0, "ang_vel_yaw": 0.5, "lpf": {"YAW": 0.9}},
    "commands_offset": {"x": 0.0},
    "max_back_x_vel_cmd": {"x": -0.5},
}}
stair_dir_layers = {}
d = os.path.join(OUT, "etc", "kest1a_wheelfoot_stair", "policy_stair")
os.makedirs(os.path.join(d, "policy"), exist_ok=True)
with open(os.path.join(d, "params.yaml"), "w") as f:
    policy_yaml.dump(STAIR, f)
for i, (net, shape) in enumerate({"policy": [ENC + STAIR_OBS + STAIR_NCMD + GAIT, 32, N],
                                  "encoder": [STAIR_OBS * HIST, 32, ENC],
                                  "gait_generator": [STAIR_OBS * HIST + STAIR_NCMD, 16, GAIT]}.items()):
    stair_dir_layers[net] = m.mlp(os.path.join(d, "policy", net + ".onnx"), shape, seed=300 + i)
STAIR_CMD = [2.5, -0.4]  # "/cmd_vel" linear.x, angular.z before the first tick


def stair_reference():
    c = STAIR["LeggedRobotCfg"]
    ctl, sc = c["control"], c["normalization"]["obs_scales"]
    default = list(WHEEL_DEFAULT.values())
    clip_obs = f32(c["normalization"]["clip_scales"]["clip_observations"])
    clip_act = f32(c["normalization"]["clip_scales"]["clip_actions"])
    u = c["user_cmd_scales"]
    scales = [f32(u["lin_vel_x"]), f32(u["lin_vel_y"]), f32(u["ang_vel_yaw"]), 0.0]
    kf = 0.1 / (f32(u["lpf"]["YAW"]) + 0.1)
    commands = [max(min(STAIR_CMD[0], 1.0), -1.0), 0.0, max(min(STAIR_CMD[1], 1.0), -1.0), 0.8]
    out, phase = 0.0, 0.0
    actions = np.zeros(N, dtype=np.float32)
    last = [0.0] * N
    hist, first = None, True
    cycles = []
    for k, st in enumerate(STATES):
        q, v = st["q"], st["v"]
        rec = {}
        if k % ctl["decimation"] == 0:
            out = (1 - kf) * out + kf * commands[2]
            commands[2] = out
            phase += 0.03
            if phase > 1.0:
                phase = 0.0
            obs = attitude(IMU["quat"], IMU["gyro"], OFFSET, f32(sc["ang_vel"]))
            obs += [(q[j] - default[j]) * f32(sc["dof_pos"]) for j in (0, 1, 2, 4, 5, 6)]
            obs += [v[i] * f32(sc["dof_vel"]) for i in range(N)]
            obs += list(last) + [math.sin(2 * math.pi * phase), math.cos(2 * math.pi * phase), 1.5, 0.5, 0.5, 0.15]
            scaled = [commands[i] * scales[i] for i in range(STAIR_NCMD)]
            hist = history_push(hist, obs, first)
            first = False
            obs32 = np.asarray(obs, dtype=np.float32)
            clipped = np.clip(obs32.astype(np.float64), -clip_obs, clip_obs).astype(np.float32)
            sc32 = np.asarray(scaled, dtype=np.float32)
            enc = m.mlp_forward(stair_dir_layers["encoder"], hist)
            gait = m.mlp_forward(stair_dir_layers["gait_generator"], np.concatenate([hist, sc32]))
            gait = (gait / np.float32(np.sqrt(np.sum(gait * gait, dtype=np.float32)))).astype(np.float32)
            pin = np.concatenate([enc, clipped, sc32, gait]).astype(np.float32)
            raw = m.mlp_forward(stair_dir_layers["policy"], pin)
            actions = np.clip(raw.astype(np.float64), -clip_act, clip_act).astype(np.float32)
            rec.update({"observation": [float(o) for o in obs], "scaled_commands": scaled, "commands": list(commands)})
        cq, cv, _, _, dbg = wheel_commands(ctl, default, actions, last, st, False)
        rec.update({"q": cq, "v": cv, "debug": dbg})
        cycles.append(rec)
    return cycles


ref = {"states": STATES, "imu": IMU, "offset": OFFSET,
       "sole": {"cycles": sole_reference()}, "wheel": {"cycles": wheel_reference(), "yaw": quat_to_zyx(*IMU["quat"])[0]},
       "stair": {"cycles": stair_reference(), "cmd_vel": STAIR_CMD}}
with open(os.path.join(OUT, "foot_reference.json"), "w") as f:
    json.dump(ref, f)
