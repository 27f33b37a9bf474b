#include "SRGB_MPC/SRGB_MPC_IMPL.h"

#include <chrono>
#include <cmath>
#include <iostream>

#include "SRGB_MPC/SRGB_MPC.h"
#include "quor/os/quor.h"

namespace SRGB_MPC {

SRGB_MPC_IMPL::SRGB_MPC_IMPL(unsigned long horizon, double dt, MPCData* data)
    : horizon_(horizon), dt_(dt), data_(data), mass_(param.mass) {
  input_pub_ = std::make_shared<quor::Publisher>("/topic/mpc/input", quor::controller_msgs::MPCInput());
  quor::nh()->advertise(*input_pub_, false, 50);
  output_pub_ = std::make_shared<quor::Publisher>("/topic/mpc/output", quor::controller_msgs::MPCOutput());
  quor::nh()->advertise(*output_pub_, false, 50);
}

SRGB_MPC_IMPL::~SRGB_MPC_IMPL() {
  if (thread_) stop();
}

void SRGB_MPC_IMPL::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_) {
    QUOR_TRACE(quor::TRACE_INFO, "SRGB_MPC_IMPL::start already.");
    return;
  }
  QUOR_TRACE(quor::TRACE_INFO, "SRGB_MPC_IMPL::start.");
  std::cerr << "SRGB_MPC_IMPL::start()" << std::endl;
  stop_ = false;
  thread_ = std::make_unique<std::thread>([this] { solverCallback(); });
}

void SRGB_MPC_IMPL::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  QUOR_TRACE(quor::TRACE_INFO, "SRGB_MPC_IMPL::stop begin.");
  stop_ = true;
  if (thread_) {
    thread_->join();
    thread_.reset();
  }
  QUOR_TRACE(quor::TRACE_INFO, "SRGB_MPC_IMPL::stop end.");
}

void SRGB_MPC_IMPL::solverCallback() {
  const double g = 9.81, wn = 8.0;
  std::shared_ptr<const quor::controller_msgs::MPCInput> last;
  while (!stop_) {
    auto in = data_->mpc_input.readFromRT();
    if (in && in != last && in->updated && in->x0.size() == 13 && in->contact_table.size() == 2) {
      last = in;
      if (input_pub_->getNumSubscribers() > 0) input_pub_->publish(*in);
      const double zd = in->xd.size() >= 13 ? in->xd[5] : in->x0[5];
      const double fz = mass_ * (g + wn * wn * (zd - in->x0[5]) - 2 * wn * in->x0[11]);
      int stance = 0;
      for (const auto& row : in->contact_table) stance += !row.data.empty() && row.data[0] == 1;
      auto out = std::make_shared<quor::controller_msgs::MPCOutput>();
      out->desired_contact_force.assign(6, 0.0);
      for (int c = 0; c < 2; ++c)
        if (stance > 0 && !in->contact_table[c].data.empty() && in->contact_table[c].data[0] == 1)
          out->desired_contact_force[3 * c + 2] = std::max(0.0, std::min(500.0, fz / stance));
      if (output_pub_->getNumSubscribers() > 0) output_pub_->publish(*out);
      out->updated = true;
      out->header.stamp = quor::Time::now();
      data_->mpc_output.writeNonRT(std::shared_ptr<const quor::controller_msgs::MPCOutput>(std::move(out)));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(1000));
  }
}

}  // namespace SRGB_MPC
