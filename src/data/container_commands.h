// The page commands of evaluation containers: list, get, register (hydrate a base URL, then
// store it) and probe (hydrate a registered container again and store what it found). Writes
// send their journaled event on the application's broadcast after the commit.
//
// Registration and probing need a ContainerHydrator, which the application registers as a
// shared object beside the DataStore and the event sender, with the live-evaluation checks and
// the configured capability declarations filled in.
#pragma once

#include "data/container_hydration.h"
#include "data/container_records.h"
#include "data/container_store.h"
#include "storage/committed_events.h"

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::data {

/// The one rule for a registration, whichever way it comes in (this page command or the loopback
/// route POST /v1/containers), applied before the container is asked anything: the base URL must
/// start with "http://" or "https://" (exactly) and carry no user name or password, and the
/// metadata becomes an object (one that is absent or not an object becomes {}) without the
/// members hydration owns (hydratedAt, info, capabilities, healthCheckedAt). Throws Error
/// "container baseUrl must start with http:// or https://" or "container baseUrl must not carry
/// credentials".
ContainerRegisterRequest checked_registration(ContainerRegisterRequest request);

/// data_containers_register: checked_registration, then hydrates the base URL with the
/// request's metadata; refuses a live-evaluation binding error about live_frames; otherwise
/// upserts the container, sends "container.registered" and answers the stored record. Refusals
/// reach the page as AppErrors "internal"; nothing is stored for them.
ContainerDeployment register_container(const ContainerStore& store, const ContainerHydrator& hydrator,
                                       const ContainerRegisterRequest& request, const storage::CommittedEvents& events);

/// data_containers_probe: hydrates the registered container at its base URL with its stored
/// metadata, stores the result, sends "container.probed" and answers the updated record. A
/// container without a base URL is answered unchanged (no request, no write, no event).
ContainerDeployment probe_container(const ContainerStore& store, const ContainerHydrator& hydrator,
                                    std::string_view container_id, const storage::CommittedEvents& events);

/// Adds the rows data_containers_list, data_containers_get, data_containers_register and
/// data_containers_probe, and the types ContainerDeployment and ContainerRegisterRequest.
void register_container_commands(contract::CommandRegistry& registry);

}  // namespace orvex::data
