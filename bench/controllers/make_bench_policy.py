"""Writes a kest1a walk policy folder of realistic size under <root>/etc:
an encoder over 50 observations of 30 values, a gait generator, a one-hot
contact encoder and a 512-256-128 policy."""
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "platform", "onnxrt", "test"))
import onnx_models as m  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "..", "kest1_controllers", "test"))
import policy_yaml  # noqa: E402

root = sys.argv[1]
shutil.rmtree(root, ignore_errors=True)
d = os.path.join(root, "etc", "kest1a_pointfoot_walk", "policy_walk")
p = os.path.join(d, "policy")
os.makedirs(p)
A, OBS, HIST, ENC, GAIT, OH_OUT, OH_HIST = 6, 30, 50, 16, 4, 2, 10
joints = ["abad_L_Joint", "hip_L_Joint", "knee_L_Joint", "abad_R_Joint", "hip_R_Joint", "knee_R_Joint"]
cfg = {"LeggedRobotCfg": {
    "init_state": {"default_joint_angle": dict(zip(joints, [0.0, 0.0, 0.9, 0.0, 0.0, -0.9]))},
    "control": {"stiffness": 45.0, "damping": 1.5, "action_scale_pos": 0.25, "decimation": 1,
                "user_torque_limit": 20.0},
    "size": {"one_hot_encoder_output_size": OH_OUT, "one_hot_encoder_obs_history_length": OH_HIST,
             "actions_size": A, "observations_size": OBS, "obs_history_length": HIST,
             "encoder_output_size": ENC, "gait_generator_output_size": GAIT},
    "normalization": {"clip_scales": {"clip_observations": 100.0, "clip_actions": 100.0},
                      "obs_scales": {"lin_vel": 2.0, "ang_vel": 0.25, "dof_pos": 1.0, "dof_vel": 0.05,
                                     "dofTor": 0.1, "height_measurements": 5.0},
                      "encoder_normalize": True},
    "estimation": {"open_estimation": 1, "start_threshold": 0.8, "end_threshold": 0.3, "threshold_count": 3,
                   "start_estimate_count": 0, "no_command_count": 2, "imu_data_history_len": 10,
                   "start_imu_acc_xy_threshold": 2.0, "imu_acc_xy_threshold": 4.0, "imu_acc_z_threshold": 5.0,
                   "imu_x_threshold": 0.3, "imu_y_threshold": 0.35, "knee_tor_history_len": 10,
                   "start_knee_tor_threshold": 6.0, "knee_tor_threshold": 2.0},
    "user_cmd_scales": {"lin_vel_x": 1.5, "lin_vel_y": 1.0, "ang_vel_yaw": 0.8, "base_pos_z": 1.0,
                        "nominal_height": 0.6, "height_change_scale": 0.5},
}}
with open(os.path.join(d, "params.yaml"), "w") as f:
    policy_yaml.dump(cfg, f)
m.mlp(os.path.join(p, "encoder.onnx"), [OBS * HIST, 256, 128, ENC], seed=1)
m.mlp(os.path.join(p, "gait_generator.onnx"), [OBS * HIST + 4, 256, 128, GAIT], seed=2)
m.mlp(os.path.join(p, "policy.onnx"), [ENC + OBS + 4 + GAIT, 512, 256, 128, A], seed=3)
m.mlp(os.path.join(p, "one_hot_encoder.onnx"), [OH_HIST * (3 * A + 3), 64, 32, OH_OUT], seed=4)
# Files the policy layer refuses before allocating for them.
h = os.path.join(root, "hostile")
os.makedirs(h)
m.huge_input(os.path.join(h, "huge_input.onnx"), [1, 2147483648])
m.gather_list(os.path.join(h, "gather_1mb.onnx"), 300000, list(range(0, 262144, 2)))
