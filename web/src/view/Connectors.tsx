// The connectors the agent can use. The two of Orvex are provisioned for every agent; the others
// have no setup in this build.
import { useToast } from './common';

const CONNECTORS: Array<{ name: string; description: string }> = [
  { name: 'Orvex Containers', description: 'Evaluation containers and traces in the data store' },
  { name: 'Orvex Visuals', description: 'Visuals, templates and seals' },
  { name: 'GitHub', description: 'Repositories, issues and pull requests' },
  { name: 'Linear', description: 'Issues and projects' },
  { name: 'Slack', description: 'Channels and messages' },
];

export function connectorMessage(name: string): string {
  return name === 'Orvex Containers' || name === 'Orvex Visuals'
    ? `${name} is provisioned automatically for every agent`
    : `${name} setup is not installed in this build`;
}

export function Connectors() {
  const toast = useToast();
  return (
    <div className="connectors" data-testid="connectors">
      <h2>Connectors</h2>
      <ul className="cards">
        {CONNECTORS.map((c) => (
          <li key={c.name} className="card">
            <strong>{c.name}</strong>
            <span className="muted">{c.description}</span>
            <button onClick={() => toast(connectorMessage(c.name))}>Configure</button>
          </li>
        ))}
      </ul>
    </div>
  );
}
