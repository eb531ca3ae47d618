// A visual create request with every member the command expects; unset members are null.
import type { VisualCreateRequest, VisualQuery } from '../generated/commands';

export function visualCreateRequest(
  fields: Partial<VisualCreateRequest> & Pick<VisualCreateRequest, 'templateId'>,
): VisualCreateRequest {
  return {
    title: null,
    bindings: null,
    id: null,
    status: null,
    rendererKind: null,
    sessionId: null,
    messageId: null,
    runId: null,
    traceId: null,
    parentVisualId: null,
    sourceAgentId: null,
    sourceModel: null,
    content: null,
    metadata: null,
    ...fields,
  };
}

export function visualQuery(fields: Partial<VisualQuery>): VisualQuery {
  return { status: null, sessionId: null, templateId: null, search: null, limit: null, offset: null, ...fields };
}
