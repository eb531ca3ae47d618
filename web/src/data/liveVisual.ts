// A container registered with a live-evaluation template gets a live visual that waits for the
// container's first rollout; the page makes it right after the registration.
import type { ContainerDeployment, VisualCreateRequest } from '../generated/commands';
import { visualCreateRequest } from '../visuals/requests';

export function liveVisualRequest(container: ContainerDeployment): VisualCreateRequest | null {
  const metadata = container.metadata as Record<string, unknown> | null;
  const liveEval = metadata && typeof metadata === 'object' ? (metadata.liveEval as Record<string, unknown> | undefined) : undefined;
  if (!liveEval || typeof liveEval !== 'object' || typeof liveEval.templateId !== 'string' || !liveEval.templateId) return null;
  return visualCreateRequest({
    templateId: liveEval.templateId,
    title: container.name,
    bindings: {
      schemaVersion: 'orvex.visual-bindings.v1',
      slots: [{ slot: 'stream', kind: 'inline', schema: 'orvex.trace-stream-event.v1', data: { events: [] } }],
    },
    metadata: {
      containerId: container.id,
      family: typeof liveEval.family === 'string' ? liveEval.family : (container.taskFamily ?? null),
      streamState: 'awaiting_rollout_prepare',
    },
  });
}
