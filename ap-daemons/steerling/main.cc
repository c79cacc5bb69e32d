// steerling: the wireless optimizer of the access point.

#include <gflags/gflags.h>

#include "ap-daemons/steerling/optimizer_daemon.h"
#include "platform/base/logging.h"
#include "platform/stavro/flag_helper.h"
#include "platform/stavro/syslog_logging.h"

DEFINE_bool(enable_connection_event_stats, true,
            "Enable Connectivity Event stats upload");
DEFINE_int32(connection_event_upload_period, 300,
             "Time in seconds between connectivity event uploads");
DEFINE_bool(enable_client_steering, false, "Enable client Steering");
DEFINE_int32(client_steering_interval, 600,
             "Minimum time in seconds between 2 steer attemepts for a station");
DEFINE_int32(client_steering_poll_interval, 60,
             "Periodic Poll interval in seconds");
DEFINE_int32(client_steering_root_lqm_floor, 30,
             "link quality metric floor value for client steering on root");
DEFINE_int32(client_steering_child_lqm_floor, 40,
             "link quality metric floor value for client steering on child");
DEFINE_int32(client_steering_lqm_hysteresis, 15,
             "link quality metric hysteresis");
DEFINE_bool(is_root, true, "indicates if this node is root");

int main(int argc, char** argv) {
  stavro::FlagHelper::Init(argc, argv, argv[0]);
  stavro::InitLog(stavro::kLogToSyslog | stavro::kLogToStderr |
                  stavro::kLogHeader);
  LOG(INFO) << "Starting the daemon";
  quorvane::ap::OptimizerFlags flags;
  flags.enable_connection_event_stats = FLAGS_enable_connection_event_stats;
  flags.connection_event_upload_period = FLAGS_connection_event_upload_period;
  flags.enable_client_steering = FLAGS_enable_client_steering;
  flags.client_steering_interval = FLAGS_client_steering_interval;
  flags.client_steering_poll_interval = FLAGS_client_steering_poll_interval;
  flags.client_steering_root_lqm_floor = FLAGS_client_steering_root_lqm_floor;
  flags.client_steering_child_lqm_floor = FLAGS_client_steering_child_lqm_floor;
  flags.client_steering_lqm_hysteresis = FLAGS_client_steering_lqm_hysteresis;
  flags.is_root = FLAGS_is_root;
  quorvane::ap::OptimizerDaemon daemon(flags);
  return daemon.Run();
}
