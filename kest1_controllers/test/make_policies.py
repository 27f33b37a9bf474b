"""Writes the policy folders of every point-foot plug-in under <root>/etc
(params.yaml and ONNX models with seeded random weights), a folder of spare
models, and reference values of the first walk and stand policy steps
computed here with numpy for the unit tests."""
import json
import math
import os
import shutil
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "platform", "onnxrt", "test"))
import onnx_models as m  # noqa: E402

sys.path.insert(0, HERE)
import policy_yaml  # noqa: E402
from attitude_ref import quat_from_zyx, quat_to_zyx, rot_zyx  # noqa: E402

root = sys.argv[1]
etc = os.path.join(root, "etc")
spare = os.path.join(root, "models")
shutil.rmtree(root, ignore_errors=True)
os.makedirs(etc)
os.makedirs(spare)

JOINTS = ["abad_L_Joint", "hip_L_Joint", "knee_L_Joint", "abad_R_Joint", "hip_R_Joint", "knee_R_Joint"]
DEFAULT = [0.05, -0.1, 0.3, -0.05, 0.1, -0.3]
A, OBS, HIST, ENC, GAIT, ONEHOT_OUT, ONEHOT_HIST = 6, 30, 5, 3, 2, 2, 4
CONTACT = 3 * A + 3


def params(walk_set, form, ncmd_scales):
    cfg = {
        "init_state": {"default_joint_angle": dict(zip(JOINTS, DEFAULT))},
        "control": {"stiffness": 45.0, "damping": 1.5, "action_scale_pos": 0.25, "decimation": 4,
                    "user_torque_limit": 20.0},
        "normalization": {
            "clip_scales": {"clip_observations": 2.5, "clip_actions": 5.0},
            "obs_scales": {"lin_vel": 2.0, "ang_vel": 0.25, "dof_pos": 1.0, "dof_vel": 0.05,
                           "height_measurements": 5.0},
            "encoder_normalize": True,
        },
        "size": {"actions_size": A, "observations_size": OBS, "obs_history_length": HIST,
                 "encoder_output_size": ENC, "gait_generator_output_size": GAIT},
    }
    if walk_set:
        cfg["normalization"]["obs_scales"]["dofTor"] = 0.1
        cfg["size"]["one_hot_encoder_output_size"] = ONEHOT_OUT
        cfg["size"]["one_hot_encoder_obs_history_length"] = ONEHOT_HIST
        est = {"open_estimation": 1, "start_threshold": 0.8, "end_threshold": 0.3, "threshold_count": 3,
               "start_estimate_count": 0, "no_command_count": 2, "imu_data_history_len": 3,
               "start_imu_acc_xy_threshold": 2.0, "imu_acc_xy_threshold": 4.0, "imu_acc_z_threshold": 5.0,
               "imu_x_threshold": 0.3, "imu_y_threshold": 0.35, "knee_tor_history_len": 3,
               "start_knee_tor_threshold": 6.0, "knee_tor_threshold": 2.0}
        if form != "full":
            del est["imu_acc_z_threshold"]
        cfg["estimation"] = est
        cfg["user_cmd_scales"] = {"lin_vel_x": 1.5, "lin_vel_y": 1.0, "ang_vel_yaw": 0.8, "base_pos_z": 1.0,
                                  "nominal_height": 0.6, "height_change_scale": 0.5}
    elif ncmd_scales == 3:
        cfg["user_cmd_scales"] = {"lin_vel_x": 1.5, "lin_vel_y": 1.0, "ang_vel_yaw": 0.8}
    else:
        cfg["user_cmd_scales"] = {"lin_vel_x": 1.5, "lin_vel_y": 1.0, "base_pos_z": 0.7, "ang_vel_yaw": 0.8}
    return {"LeggedRobotCfg": cfg}


LAYERS = {}


def policy_folder(model, mode, policy, walk_set, form, ncmd, seed):
    d = os.path.join(etc, f"{model}_pointfoot_{mode}", policy)
    os.makedirs(os.path.join(d, "policy"))
    with open(os.path.join(d, "params.yaml"), "w") as f:
        policy_yaml.dump(params(walk_set, form, ncmd if not walk_set else 4), f)
    p = os.path.join(d, "policy")
    layers = {
        "encoder": m.mlp(os.path.join(p, "encoder.onnx"), [OBS * HIST, 16, ENC], seed=seed, in_name="obs_history",
                         out_name="latent"),
        "gait": m.mlp(os.path.join(p, "gait_generator.onnx"), [OBS * HIST + ncmd, 16, GAIT], seed=seed + 1,
                      in_name="history_and_commands", out_name="gait"),
        "policy": m.mlp(os.path.join(p, "policy.onnx"), [ENC + OBS + ncmd + GAIT, 32, A], seed=seed + 2,
                        in_name="policy_input", out_name="actions"),
    }
    if walk_set:
        layers["onehot"] = m.mlp(os.path.join(p, "one_hot_encoder.onnx"), [ONEHOT_HIST * CONTACT, 8, ONEHOT_OUT],
                                 seed=seed + 3, in_name="contact_history", out_name="contact")
    LAYERS[(model, mode, policy)] = layers


FORMS = {"kest1a": "full", "sorla": "reduced", "sorlb": "reduced", "sorlc": "noaccz", "sorlc2": "noaccz"}
MODES = {"kest1a": ["walk", "stand", "sit"], "sorla": ["walk", "stand", "sit"], "sorlb": ["stand", "sit"],
         "sorlc": ["walk", "sit"], "sorlc2": ["walk", "stand", "sit"]}
seed = 10
for model, modes in MODES.items():
    for mode in modes:
        walk_set = mode == "walk" and model != "sorla"
        ncmd = 4 if (walk_set or mode == "sit") else 3
        policies = {"walk": ["policy_walk"], "stand": ["policy_pre_stand", "policy_stand"], "sit": ["policy_sit"]}
        for pol in policies[mode]:
            policy_folder(model, mode, pol, walk_set, FORMS[model], ncmd, seed)
            seed += 10

# Spare models for tests that swap networks in: echo models make the order
# of an assembled input visible in the output.
m.echo(os.path.join(spare, "echo_contact.onnx"), ONEHOT_HIST * CONTACT)
m.echo(os.path.join(spare, "echo_policy_walk.onnx"), ENC + OBS + 4 + GAIT)
m.echo(os.path.join(spare, "echo_gait_walk.onnx"), OBS * HIST + 4)
m.echo(os.path.join(spare, "echo_encoder.onnx"), OBS * HIST)
m.mlp(os.path.join(spare, "wrong_encoder.onnx"), [OBS * HIST + 1, 4, ENC], seed=1)
# A network with an operator the policy layer does not run.
m.trained_policy(os.path.join(spare, "unsupported_op.onnx"), extra_op=("Erf", ""))
# Files that ask for 8 GiB of input and for a million nodes.
m.huge_input(os.path.join(spare, "huge_input.onnx"), [1, 2147483648])
m.gather_list(os.path.join(spare, "gather_1mb.onnx"), 300000, list(range(0, 262144, 2)))


# ---------------- reference of the first policy step ----------------

f32 = lambda v: float(np.float32(v))  # noqa: E731

scenario = {
    "q": [0.12, -0.3, 0.75, -0.08, 0.25, -0.6],
    "v": [1.5, -2.0, 30.0, -0.7, 0.4, -60.0],
    "tau": [1.0, -2.0, 3.5, -1.0, 2.0, -4.5],
    "quat": quat_from_zyx(0.3, 0.1, -0.05),
    "gyro": [0.2, -0.1, 0.05],
    "acc": [0.3, -0.2, 9.7],
    "offset": [0.02, -0.01],
    "cmd": [0.5, -0.2, 0.3, 0.05],  # x, y, yaw, z
}
scenario["q"] = [f32(v) for v in scenario["q"]]


def reference(model, mode, policy, commands):
    p = params(mode == "walk", "full", 4)["LeggedRobotCfg"] if mode == "walk" else \
        params(False, "full", 3 if mode == "stand" else 4)["LeggedRobotCfg"]
    sc = p["normalization"]["obs_scales"]
    q, v, tau = scenario["q"], scenario["v"], scenario["tau"]
    yaw, pitch, roll = quat_to_zyx(*scenario["quat"])
    r = rot_zyx(yaw, pitch, roll)
    g = np.linalg.inv(r) @ np.array([0, 0, -1.0])
    roff = rot_zyx(0, scenario["offset"][1], scenario["offset"][0])
    ang = roff @ np.array(scenario["gyro"])
    g = roff @ g
    phase = 0.04
    obs = list(ang * sc["ang_vel"]) + list(g)
    obs += [(q[i] - DEFAULT[i]) * sc["dof_pos"] for i in range(6)]
    obs += [v[i] * sc["dof_vel"] for i in range(6)]
    obs += [0.0] * A
    obs += [math.sin(2 * math.pi * phase), math.cos(2 * math.pi * phase), 2.0, 0.5, 0.5, 0.1]
    obs = np.array(obs, dtype=np.float64)
    clip = p["normalization"]["clip_scales"]["clip_observations"]
    obs32 = obs.astype(np.float32)
    clipped = np.clip(obs32.astype(np.float64), -clip, clip).astype(np.float32)
    history = np.tile(obs32, HIST)
    cmds = np.array(commands, dtype=np.float32)
    layers = LAYERS[(model, mode, policy)]
    enc = m.mlp_forward(layers["encoder"], history)[:ENC]
    gait = m.mlp_forward(layers["gait"], np.concatenate([history, cmds]))[:GAIT]
    norm = np.float32(np.sqrt(np.sum(gait * gait, dtype=np.float32)))
    gait = (gait / norm).astype(np.float32)
    pin = np.concatenate([enc, clipped, cmds, gait]).astype(np.float32)
    raw = m.mlp_forward(layers["policy"], pin)[:A]
    ca = p["normalization"]["clip_scales"]["clip_actions"]
    acts = np.clip(raw.astype(np.float64), -ca, ca).astype(np.float32)
    ctl = p["control"]
    kp, kd, s, lim = ctl["stiffness"], ctl["damping"], f32(ctl["action_scale_pos"]), ctl["user_torque_limit"]
    target, window = [], []
    for i in range(A):
        e = q[i] - DEFAULT[i]
        upper = ((lim + kd * v[i]) / kp + e) / s
        lower = ((kd * v[i] - lim) / kp + e) / s
        a = f32(max(min(float(acts[i]), upper), lower))
        window.append(a)
        target.append(f32(f32(a * s) + DEFAULT[i]))
    out = {"observation": obs.tolist(), "observations": clipped.tolist(), "policy_input": pin.tolist(),
           "encoder_output": enc.tolist(), "gait_output": gait.tolist(), "actions_clipped": acts.tolist(),
           "actions_window": window, "target": target, "commands": cmds.astype(np.float64).tolist()}
    if mode == "walk":
        contact = [q[i] * sc["dof_pos"] for i in range(6)] + [v[i] * sc["dof_vel"] for i in range(6)]
        contact += [tau[i] * sc["dofTor"] for i in range(6)] + scenario["acc"]
        out["contact_observation"] = contact
    return out


u = {k: f32(v) for k, v in params(True, "full", 4)["LeggedRobotCfg"]["user_cmd_scales"].items()}
x, y, yw, z = scenario["cmd"]
walk_cmds = [f32(x * u["lin_vel_x"]), f32(y * u["lin_vel_y"]), f32(yw * u["ang_vel_yaw"]),
             f32((z * u["height_change_scale"] + u["nominal_height"]) * u["base_pos_z"])]
ref = {"scenario": scenario,
       "walk": reference("kest1a", "walk", "policy_walk", walk_cmds),
       "stand": reference("kest1a", "stand", "policy_pre_stand", [0.0, 0.0, 0.0])}
with open(os.path.join(root, "reference.json"), "w") as f:
    json.dump(ref, f, indent=1)
