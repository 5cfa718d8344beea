#include "pkg/kstatus/polling/poller.h"

#include "pkg/kstatus/polling/clusterreader/clusterreader.h"
#include "pkg/kstatus/polling/statusreaders/statusreaders.h"

namespace pkg::kstatus::polling {

StatusPoller::StatusPoller(engine::APIReader reader, Options options) {
  if (!options.cluster_reader_factory) {
    options.cluster_reader_factory =
        std::make_shared<engine::ClusterReaderFactoryFunc>(clusterreader::NewCachingClusterReader);
  }
  // Built-in readers: the generic reader judges Pods and everything without a
  // reader of its own; ReplicaSets bring their Pods, Deployments their
  // ReplicaSets.
  auto generic = statusreaders::NewDefaultStatusReader(reader.mapper);
  auto replica_sets = statusreaders::NewReplicaSetStatusReader(reader.mapper, generic);
  auto deployments = statusreaders::NewDeploymentResourceReader(reader.mapper, replica_sets);
  auto stateful_sets = statusreaders::NewStatefulSetResourceReader(reader.mapper, generic);

  engine_.reader = std::move(reader);
  engine_.status_readers = std::move(options.custom_status_readers);
  for (auto& r : {deployments, stateful_sets, replica_sets}) engine_.status_readers.push_back(r);
  engine_.default_status_reader = generic;
  engine_.cluster_reader_factory = std::move(options.cluster_reader_factory);
}

}  // namespace pkg::kstatus::polling
